#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include <boost/mp11/algorithm.hpp>

#include "errors/error.hpp"
#include "secsh/encoding.hpp"
#include "secsh/io.hpp"
#include "secsh/kinds.hpp"

namespace secsh {
namespace detail {

// The parts of the reader that do not depend on the field types. `bound` is the size of the
// whole input: no length at or above it can fit, so none is ever allocated.
class DecoderBase {
 protected:
  DecoderBase(Reader& r, std::uint64_t bound) : r_(r), bound_(bound) {}
  errors::Result<std::uint64_t> readFixed(std::size_t width);
  // A length or count, refused with "Truncated input" when it could not fit the input.
  errors::Result<std::uint32_t> readLength();
  errors::Error readBytes(std::span<std::uint8_t> out);

  template <class Bytes>
  errors::Error readData(Bytes& out) {
    auto [length, err] = readLength();
    if (err) return err;
    Bytes data(length, 0);
    if (auto err = readBytes({reinterpret_cast<std::uint8_t*>(data.data()), data.size()})) return err;
    out = std::move(data);
    return {};
  }

  // Bytes taken so far; tells a field that never started from one cut short.
  std::uint64_t consumed_ = 0;

 private:
  Reader& r_;
  std::uint64_t bound_;
  Scratch scratch_{};
};

// A failed field is left as it was; fields decoded before it keep their new values.
class Decoder : DecoderBase {
 public:
  Decoder(Reader& r, std::uint64_t bound) : DecoderBase(r, bound) {}

  template <class T>
  errors::Error Read(T& v) {
    static_assert(Encodable<T>, "secsh: this field type has no wire form");
    if constexpr (Bool<T> || FixedInt<T> || Word<T>) {
      auto [x, err] = readFixed(Bool<T> ? 1 : Word<T> ? 4 : sizeof(T));
      if (err) return err;
      if constexpr (Bool<T>) {
        v = x != 0;
      } else if constexpr (Word<T>) {
        v = T(x);
      } else {
        v = static_cast<T>(x);
      }
      return {};
    } else if constexpr (Text<T> || ByteList<T>) {
      return readData(v);
    } else if constexpr (Big<T>) {
      std::vector<std::uint8_t> magnitude;
      if (auto err = readData(magnitude)) return err;
      v = BigInt::FromBytes(magnitude);
      return {};
    } else if constexpr (List<T>) {
      auto [count, err] = readLength();
      if (err) return err;
      // Grown as elements arrive rather than sized by the count, so memory follows the input.
      T list;
      for (std::uint32_t i = 0; i < count; ++i) {
        typename T::value_type element{};
        if (auto err = Read(element)) return err;
        list.push_back(std::move(element));
      }
      v = std::move(list);
      return {};
    } else if constexpr (Reference<T>) {
      if (!v) return {};
      return Read(*v);
    } else {
      return readRecord(v);
    }
  }

 private:
  template <class R>
  errors::Error readRecord(R& record) {
    static_assert(tagsNameMembers<R>(), "secsh: FieldTags names a member the record lacks");
    errors::Error err;
    boost::mp11::mp_for_each<Members<R>>([&](auto d) {
      using D = decltype(d);
      constexpr FieldTag tag = TagOf<R>(D::name);
      if (err) return;
      if constexpr (!hasTagValue(tag.secsh, "ignore") && !hasTagValue(tag.secsh, "ignoreUnmarshall")) {
        const std::uint64_t before = consumed_;
        err = Read(record.*D::pointer);
        if constexpr (hasTagValue(tag.secsh, "optionalUnmarshall")) {
          if (err.Is(errors::Eof()) && consumed_ == before) err = {};
        }
      }
    });
    return err;
  }
};

}  // namespace detail

// Decodes from `reader` into `target`; `bound` is the size of the whole input. Bytes after the
// last field are left unread.
template <Encodable T>
errors::Error UnmarshalReader(Reader& reader, std::uint64_t bound, T& target) {
  detail::Decoder decoder(reader, bound);
  return decoder.Read(target);
}

// Decodes `bytes` into `target`; bytes after the last field are ignored.
template <Encodable T>
errors::Error Unmarshal(std::span<const std::uint8_t> bytes, T& target) {
  BytesReader reader(bytes);
  return UnmarshalReader(reader, bytes.size(), target);
}

}  // namespace secsh
