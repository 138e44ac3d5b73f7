/*
 * Checks how JSON-RPC requests are read into a JSONRPCRequest and how replies, error bodies and
 * HTTP status codes are formed. Parsing goes through one helper that turns a thrown error object
 * into a return value, so null means success. The request object matters even after a failed
 * parse, because the error reply takes its id from it.
 */
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <test/util/json_text.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using test::Json;

// The error object raised by parse, or null when it succeeds.
UniValue ParseError(JSONRPCRequest& req, const std::string& text)
{
    // A refusal is thrown as a UniValue, which is the only type caught here. Any other exception
    // leaves the helper and fails the test.
    try {
        req.parse(Json(text));
    } catch (const UniValue& error) {
        return error;
    }
    // A default UniValue is null, which the callers test with is_null().
    return {};
}

} // namespace

TEST(RpcRequest, ParsesLegacyAndVersion2Requests)
{
    struct Case {
        std::string text;
        // Keeps an absent id apart from "id":null, which is present and serializes as null.
        bool has_id;
        std::string id;
        RPCProtocolVersion version;
        bool notification;
        std::string params;
    };
    // A version that is absent, null or "1.0" counts as legacy, and params that are absent or null
    // become an empty array. Of the two kinds, only a version 2 request without an id is a
    // notification: the first row lacks an id too, but is legacy.
    const Case cases[]{
        {R"({"method":"m"})", false, "", RPCProtocolVersion::LEGACY, false, "[]"},
        {R"({"method":"m","jsonrpc":"2.0"})", false, "", RPCProtocolVersion::V2, true, "[]"},
        {R"({"method":"m","jsonrpc":"2.0","id":null})", true, "null", RPCProtocolVersion::V2, false, "[]"},
        {R"({"method":"m","jsonrpc":"1.0","id":7})", true, "7", RPCProtocolVersion::LEGACY, false, "[]"},
        {R"({"method":"m","jsonrpc":null,"id":"x"})", true, R"("x")", RPCProtocolVersion::LEGACY, false, "[]"},
        {R"({"method":"m","params":null})", false, "", RPCProtocolVersion::LEGACY, false, "[]"},
        {R"({"method":"m","params":[1,"a"]})", false, "", RPCProtocolVersion::LEGACY, false, R"([1,"a"])"},
        {R"({"method":"m","params":{"a":1}})", false, "", RPCProtocolVersion::LEGACY, false, R"({"a":1})"},
    };
    for (const auto& c : cases) {
        JSONRPCRequest req;
        EXPECT_TRUE(ParseError(req, c.text).is_null()) << c.text;
        EXPECT_EQ(req.method, "m");
        // Stops the test on a mismatch, so the id is not dereferenced below when it is empty.
        ASSERT_EQ(req.id.has_value(), c.has_id) << c.text;
        if (c.has_id) {
            EXPECT_EQ(req.id->serialize(), c.id);
        }
        EXPECT_EQ(req.version, c.version) << c.text;
        EXPECT_EQ(req.IsNotification(), c.notification) << c.text;
        EXPECT_EQ(req.params.serialize(), c.params) << c.text;
    }
}

TEST(RpcRequest, RefusesMalformedRequestsWithInvalidRequest)
{
    // The version has to be the exact string "2.0" or a legacy form: the number 2 fails on its
    // type and "2" on its value. A null method is treated like a missing one.
    const std::pair<std::string, std::string> cases[]{
        {"[1]", "Invalid Request object"},
        {R"("m")", "Invalid Request object"},
        {R"({"method":"m","jsonrpc":2})", "jsonrpc field must be a string"},
        {R"({"method":"m","jsonrpc":"2"})", "JSON-RPC version not supported"},
        {R"({"jsonrpc":"2.0"})", "Missing method"},
        {R"({"method":null})", "Missing method"},
        {R"({"method":5})", "Method must be a string"},
        {R"({"method":"m","params":"x"})", "Params must be an array or object"},
        {R"({"method":"m","params":3})", "Params must be an array or object"},
    };
    for (const auto& [text, message] : cases) {
        // A fresh request for each row, since parse leaves behind what it set before failing.
        JSONRPCRequest req;
        const UniValue error{ParseError(req, text)};
        // Comparing the serialized text checks the code, the message and the member order
        // together.
        EXPECT_EQ(error.serialize(), MakeRPCErrorObject(RPC_INVALID_REQUEST, message).serialize()) << text;
        EXPECT_EQ(JSONRPCErrorStatus(error.at_key("code").AsInteger<int32_t>()), 400);
    }
}

TEST(RpcRequest, FailedParseKeepsWhatEarlierStepsSet)
{
    // One object goes through all three parses, because what survives between them is the point of
    // this test.
    JSONRPCRequest req;
    ASSERT_TRUE(ParseError(req, R"({"method":"a","jsonrpc":"2.0","id":3})").is_null());
    // A batch element that is not an object leaves the previous id and version.
    EXPECT_FALSE(ParseError(req, "7").is_null());
    EXPECT_EQ(req.id->serialize(), "3");
    EXPECT_EQ(req.version, RPCProtocolVersion::V2);
    // The id is read before the method, so the error reply carries it.
    EXPECT_FALSE(ParseError(req, R"({"id":9})").is_null());
    EXPECT_EQ(req.id->serialize(), "9");
    // The text names no version, so V2 from the first parse has been reset to legacy before the
    // missing method was noticed.
    EXPECT_EQ(req.version, RPCProtocolVersion::LEGACY);
}

TEST(RpcRequest, ReplyMembersFollowVersionAndError)
{
    const UniValue error{MakeRPCErrorObject(-8, "bad")};
    EXPECT_EQ(error.serialize(), R"({"code":-8,"message":"bad"})");
    const UniValue id{"i"};
    struct Case {
        UniValue error;
        // An empty optional leaves the id member out, while a null UniValue writes "id":null.
        std::optional<UniValue> id;
        RPCProtocolVersion version;
        std::string reply;
    };
    // Version 2 replies carry either result or error. Legacy replies carry both, with null for the
    // one that does not apply.
    const Case cases[]{
        {UniValue{}, id, RPCProtocolVersion::V2, R"({"jsonrpc":"2.0","result":1,"id":"i"})"},
        {error, id, RPCProtocolVersion::V2, R"({"jsonrpc":"2.0","error":{"code":-8,"message":"bad"},"id":"i"})"},
        {UniValue{}, id, RPCProtocolVersion::LEGACY, R"({"result":1,"error":null,"id":"i"})"},
        {error, std::nullopt, RPCProtocolVersion::LEGACY, R"({"result":null,"error":{"code":-8,"message":"bad"}})"},
        {UniValue{}, UniValue{}, RPCProtocolVersion::LEGACY, R"({"result":1,"error":null,"id":null})"},
    };
    for (const auto& c : cases) {
        // The result 1 is passed even with an error, so these rows also show that an error
        // displaces it.
        EXPECT_EQ(MakeRPCReplyObject(UniValue{1}, c.error, c.id, c.version).serialize(), c.reply);
    }
}

TEST(RpcRequest, ErrorReplyStatusAndBody)
{
    // An invalid request and an unknown method have their own HTTP status; the other codes tried
    // here give 500.
    EXPECT_EQ(JSONRPCErrorStatus(RPC_INVALID_REQUEST), 400);
    EXPECT_EQ(JSONRPCErrorStatus(RPC_METHOD_NOT_FOUND), 404);
    EXPECT_EQ(JSONRPCErrorStatus(RPC_INVALID_PARAMETER), 500);
    EXPECT_EQ(JSONRPCErrorStatus(RPC_PARSE_ERROR), 500);
    EXPECT_EQ(JSONRPCErrorStatus(RPC_IN_WARMUP), 500);

    JSONRPCRequest legacy;
    // Only the id is set. The body has both result and error, so a request that was never parsed
    // is answered in the legacy form.
    legacy.id = UniValue{4};
    // The newline at the end is part of the body.
    EXPECT_EQ(JSONRPCErrorReplyBody(MakeRPCErrorObject(RPC_METHOD_NOT_FOUND, "Method not found"), legacy),
              "{\"result\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":4}\n");
}
