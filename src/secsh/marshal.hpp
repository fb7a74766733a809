#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "errors/error.hpp"
#include "secsh/encoding.hpp"
#include "secsh/io.hpp"
#include "secsh/kinds.hpp"

namespace secsh {
namespace detail {

// Without a callback every field with a condition is written.
struct NoCondition {
  template <class R>
  bool operator()(const R&, std::string_view) const {
    return true;
  }
};

// The zero value that `omitempty` leaves out.
template <class T>
bool isZero(const T& v) {
  if constexpr (Bool<T> || FixedInt<T> || Word<T>) {
    return v == 0;
  } else if constexpr (Text<T> || ByteList<T> || List<T>) {
    return v.empty();
  } else if constexpr (Big<T>) {
    return v.IsZero();
  } else if constexpr (Reference<T>) {
    return !v;
  } else {
    bool zero = true;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { zero = zero && isZero(v.*decltype(d)::pointer); });
    return zero;
  }
}

// The parts of the writer that do not depend on the field types.
class EncoderBase {
 protected:
  explicit EncoderBase(Writer& w) : w_(w) {}
  errors::Error writeFixed(std::uint64_t v, std::size_t width) {
    return WriteBigEndian(w_, scratch_, v, width);
  }
  errors::Error writeData(std::span<const std::uint8_t> data);
  static errors::Error nilReference();

  Writer& w_;

 private:
  Scratch scratch_{};
};

template <class Cond>
class Encoder : EncoderBase {
 public:
  Encoder(Writer& w, const Cond& cond) : EncoderBase(w), cond_(cond) {}

  template <class T>
  errors::Error Write(const T& v) {
    static_assert(Encodable<T>, "secsh: this field type has no wire form");
    if constexpr (Bool<T>) {
      return writeFixed(v ? 1 : 0, 1);
    } else if constexpr (FixedInt<T> || Word<T>) {
      return writeFixed(static_cast<std::uint64_t>(v), Word<T> ? 4 : sizeof(T));
    } else if constexpr (Text<T>) {
      return writeData({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
    } else if constexpr (ByteList<T>) {
      return writeData(v);
    } else if constexpr (Big<T>) {
      return EncodeBigInt(w_, v);
    } else if constexpr (List<T>) {
      if (auto err = writeFixed(v.size(), 4)) return err;
      for (const auto& element : v) {
        if (auto err = Write(element)) return err;
      }
      return {};
    } else if constexpr (Reference<T>) {
      if (!v) return nilReference();
      return Write(*v);
    } else {
      return writeRecord(v);
    }
  }

 private:
  template <class R>
  errors::Error writeRecord(const R& record) {
    static_assert(tagsNameMembers<R>(), "secsh: FieldTags names a member the record lacks");
    errors::Error err;
    boost::mp11::mp_for_each<Members<R>>([&](auto d) {
      if (!err) err = writeField<R, decltype(d)>(record);
    });
    return err;
  }

  // A template of its own so that the condition call is only made for records that have one.
  template <class R, class D>
  errors::Error writeField(const R& record) {
    constexpr FieldTag tag = TagOf<R>(D::name);
    if constexpr (hasTagValue(tag.secsh, "ignore")) {
      return {};
    } else {
      const auto& field = record.*D::pointer;
      if constexpr (hasTagValue(tag.secsh, "omitempty")) {
        if (isZero(field)) return {};
      }
      if constexpr (!tag.cond.empty()) {
        if (!cond_(record, tag.cond)) return {};
      }
      return Write(field);
    }
  }

  const Cond& cond_;
};

}  // namespace detail

// Encodes a record (or a reference to one) into fresh bytes. `condition(record, cond)` is
// called for every field with a `cond` text, with the record that holds the field; the field
// is written only when it returns true. On a failure no bytes are returned.
template <Encodable T, class Cond>
errors::Result<std::vector<std::uint8_t>> MarshalWithCondition(const T& value, const Cond& condition) {
  BufferWriter out;
  detail::Encoder<Cond> encoder(out, condition);
  if (auto err = encoder.Write(value)) return {{}, err};
  return {std::move(out.Bytes()), {}};
}

template <Encodable T>
errors::Result<std::vector<std::uint8_t>> Marshal(const T& value) {
  return MarshalWithCondition(value, detail::NoCondition{});
}

}  // namespace secsh
