#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/rpc_table.h>
#include <univalue/univalue.h>
#include <wallet/rpc/wallet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The process-wide table as a node with its wallet has it: the table's own
// commands, the core groups and the wallet's. The table is put back after.
class NodeWithWalletTable
{
public:
    NodeWithWalletTable()
    {
        RegisterAllCoreRPCCommands(g_rpc_table);
        for (const CRPCCommand& row : wallet::WalletRpcCommandTable()) g_rpc_table.appendCommand(row.name, &row);
    }

private:
    test::SavedRpcTable m_saved;
};

std::string Help(const std::vector<std::string>& args)
{
    JSONRPCRequest request;
    request.method = "help";
    request.params = UniValue{UniValue::VARR};
    for (const std::string& arg : args) request.params.append(arg);
    try {
        return g_rpc_table.Dispatch(request).get_str();
    } catch (const UniValue& error) {
        return "error: " + error.serialize();
    }
}

} // namespace

// One help object whose type words help cannot read fails every page and the
// whole listing; every command of every table is rendered here, hidden ones too.
TEST(RpcHelp, EveryCommandAndTheListingRenderWithTheWallet)
{
    if (InWarmup()) EndWarmup();
    const NodeWithWalletTable table;

    const std::string listing{Help({})};
    EXPECT_TRUE(listing.starts_with("== ")) << listing;
    EXPECT_NE(listing.find("== Wallet ==\n"), std::string::npos);
    EXPECT_NE(listing.find("\nimportdescriptors "), std::string::npos);
    EXPECT_NE(listing.find("\ngetblockcount"), std::string::npos);
    EXPECT_NE(listing.find("\nhelp "), std::string::npos);

    const std::vector<std::string> names{g_rpc_table.ListCommandNames()};
    ASSERT_GT(names.size(), 100u);
    for (const std::string& name : names) {
        const std::string page{Help({name})};
        EXPECT_TRUE(page.starts_with(name)) << name << ": " << page;
        EXPECT_NE(page.find("\n\n"), std::string::npos) << name << ": " << page;
    }

    const std::string import{Help({"importdescriptors"})};
    EXPECT_NE(import.find("\"timestamp\": integer / string,"), std::string::npos) << import;
    EXPECT_NE(import.find("(integer / string, required)"), std::string::npos) << import;
}
