#ifndef QUENDAL_INTERFACES_ECHO_H
#define QUENDAL_INTERFACES_ECHO_H

#include <memory>
#include <string>

namespace interfaces {

/** A trivial interface that returns what it is given; it lets a caller check
 *  that calls reach the other side of an interface object. */
class Echo
{
public:
    virtual ~Echo() = default;

    virtual std::string reply(const std::string& text) = 0;
};

} // namespace interfaces

namespace common {
std::unique_ptr<interfaces::Echo> CreateEchoInterface();
} // namespace common

#endif // QUENDAL_INTERFACES_ECHO_H
