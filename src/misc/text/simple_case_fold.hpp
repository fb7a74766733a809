#pragma once

namespace misc {

// The Unicode simple case folding of a code point (itself when it has none): two texts that are
// equal after folding differ only in case. The table is compiled in, so the process locale plays
// no part.
char32_t SimpleCaseFold(char32_t c);

}  // namespace misc
