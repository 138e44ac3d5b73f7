#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <boost/signals2/connection.hpp>

#include <utility>

namespace common {
namespace {

class CleanupHandler : public interfaces::Handler
{
public:
    explicit CleanupHandler(std::function<void()> cleanup) : m_cleanup(std::move(cleanup)) {}
    ~CleanupHandler() override { CleanupHandler::unsubscribe(); }

    void unsubscribe() override
    {
        if (m_cleanup) {
            // Empty it before the call, so that a function that ends up
            // unsubscribing again does not run twice.
            auto cleanup{std::move(m_cleanup)};
            m_cleanup = nullptr;
            cleanup();
        }
    }

private:
    std::function<void()> m_cleanup;
};

class SignalHandler : public interfaces::Handler
{
public:
    explicit SignalHandler(boost::signals2::connection connection) : m_connection(std::move(connection)) {}
    ~SignalHandler() override { m_connection.disconnect(); }

    void unsubscribe() override { m_connection.disconnect(); }

private:
    boost::signals2::connection m_connection;
};

class EchoImpl : public interfaces::Echo
{
public:
    std::string reply(const std::string& text) override { return text; }
};

} // namespace

std::unique_ptr<interfaces::Handler> WrapCleanupFunction(std::function<void()> cleanup)
{
    return std::make_unique<CleanupHandler>(std::move(cleanup));
}

std::unique_ptr<interfaces::Handler> WrapSignalConnection(boost::signals2::connection connection)
{
    return std::make_unique<SignalHandler>(std::move(connection));
}

std::unique_ptr<interfaces::Echo> CreateEchoInterface()
{
    return std::make_unique<EchoImpl>();
}

} // namespace common
