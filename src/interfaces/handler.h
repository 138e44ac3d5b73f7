#ifndef QUENDAL_INTERFACES_HANDLER_H
#define QUENDAL_INTERFACES_HANDLER_H

#include <functional>
#include <memory>

namespace boost::signals2 {
class connection;
} // namespace boost::signals2

namespace interfaces {

/** A notification subscription. Destroying it, or calling unsubscribe(),
 *  ends the subscription; after unsubscribe() destruction does nothing more. */
class Handler
{
public:
    virtual ~Handler() = default;

    virtual void unsubscribe() = 0;
};

} // namespace interfaces

namespace common {

/** A handler that runs cleanup once: at the first unsubscribe(), or else on destruction. */
std::unique_ptr<interfaces::Handler> WrapCleanupFunction(std::function<void()> cleanup);

/** A handler owning a signal connection, disconnected on unsubscribe() or destruction. */
std::unique_ptr<interfaces::Handler> WrapSignalConnection(boost::signals2::connection connection);

} // namespace common

#endif // QUENDAL_INTERFACES_HANDLER_H
