#ifndef QUENDAL_TEST_UTIL_RPC_TABLE_H
#define QUENDAL_TEST_UTIL_RPC_TABLE_H

#include <rpc/server.h>

namespace test {

/** Puts the process-wide RPC table back as it was when this was made, however
 *  the test ends. Dropping a command keeps its name in the table, empty, so a
 *  test that registers commands leaves traces for later tests without it. */
class SavedRpcTable
{
public:
    SavedRpcTable() : m_saved{g_rpc_table} {}
    ~SavedRpcTable() { g_rpc_table = m_saved; }
    SavedRpcTable(const SavedRpcTable&) = delete;
    SavedRpcTable& operator=(const SavedRpcTable&) = delete;

private:
    CRPCTable m_saved;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_RPC_TABLE_H
