#ifndef QUENDAL_UTIL_EXPECTED_H
#define QUENDAL_UTIL_EXPECTED_H

#include <util/check.h>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

/** The error side of an Expected, to build one that holds an error. */
template <typename E>
struct Unexpected {
    E error;
    constexpr explicit Unexpected(E e) : error{std::move(e)} {}
};

class BadExpectedAccess : public std::exception
{
public:
    const char* what() const noexcept override { return "Bad util::Expected access"; }
};

/** Either a value of type T (nothing, for void) or an error of type E. */
template <typename T, typename E>
class Expected
{
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    std::variant<Value, E> m_data;

    constexpr Expected() requires std::is_void_v<T> : m_data{std::in_place_index<0>} {}

    template <typename U = Value>
        requires(!std::is_void_v<T> && std::is_constructible_v<Value, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Expected>)
    constexpr Expected(U&& value) : m_data{std::in_place_index<0>, std::forward<U>(value)}
    {
    }

    template <typename F>
    constexpr Expected(Unexpected<F> u) : m_data{std::in_place_index<1>, std::move(u.error)}
    {
    }

    constexpr bool has_value() const noexcept { return m_data.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    /** The value; throws BadExpectedAccess when an error is held. */
    constexpr decltype(auto) value() requires(!std::is_void_v<T>)
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(m_data);
    }
    constexpr decltype(auto) value() const requires(!std::is_void_v<T>)
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(m_data);
    }
    constexpr void value() const requires std::is_void_v<T>
    {
        if (!has_value()) throw BadExpectedAccess{};
    }
    constexpr decltype(auto) operator*() requires(!std::is_void_v<T>) { return value(); }
    constexpr decltype(auto) operator*() const requires(!std::is_void_v<T>) { return value(); }
    constexpr auto* operator->() requires(!std::is_void_v<T>) { return &value(); }
    constexpr const auto* operator->() const requires(!std::is_void_v<T>) { return &value(); }

    /** The error; an error must be held. */
    constexpr E& error() { return *Assert(std::get_if<1>(&m_data)); }
    constexpr const E& error() const { return *Assert(std::get_if<1>(&m_data)); }
};

} // namespace util

#endif // QUENDAL_UTIL_EXPECTED_H
