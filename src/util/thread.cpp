/*
 * Runs a thread's body under a stored name, with log lines around it and a report for an escaping
 * exception.
 */
#include <util/thread.h>

#include <logging/logging.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <exception>
#include <string>

void util::TraceThread(std::string_view thread_name, std::function<void()> thread_func)
{
    util::NameThread(thread_name);
    try {
        LogInfo("%s thread start", thread_name);
        thread_func();
        LogInfo("%s thread exit", thread_name);
        // Destroying the callable here releases what it captured before the thread function
        // returns.
        thread_func = nullptr;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, thread_name);
        throw;
    } catch (...) {
        PrintExceptionContinue(nullptr, thread_name);
        throw;
    }
}
