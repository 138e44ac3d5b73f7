/*
 * Checks the PCP and NAT-PMP port mapping clients against a fake gateway on the loopback address.
 * Each gateway is given a handler that turns a received request into zero or more answer
 * datagrams, and it records the requests for later comparison. The helpers run a mapping with
 * fixed arguments, and the tests then look at either the mapping or the error in the outcome. A
 * gateway has to exist before the mapping call that talks to it.
 */
#include <common/pcp.h>

#include <test/util/fake_gateway.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using namespace fake_gateway;

namespace {
using Datagrams = std::vector<std::vector<uint8_t>>;
const CNetAddr LOOPBACK{std::array<uint8_t, 4>{127, 0, 0, 1}};
const CNetAddr ANY4{std::array<uint8_t, 4>{0, 0, 0, 0}};
const std::array<uint8_t, 4> EXTERNAL{203, 0, 113, 5};
// Fixed rather than random, so that the request can be compared byte for byte.
const MappingNonce NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

MappingOutcome MapPcp(int tries = 1, std::chrono::milliseconds timeout = 2000ms)
{
    CThreadInterrupt interrupt;
    return PCPRequestPortMap(NONCE, LOOPBACK, ANY4, 8333, 2400, interrupt, tries, timeout);
}

MappingOutcome MapNatPmp(int tries = 1, std::chrono::milliseconds timeout = 2000ms)
{
    CThreadInterrupt interrupt;
    return NATPMPRequestPortMap(LOOPBACK, 8333, 2400, interrupt, tries, timeout);
}

// An empty result means that the outcome holds a mapping, which lets a table of cases express
// success and failure in one field.
std::optional<MappingError> ErrorOf(const MappingOutcome& outcome)
{
    if (const auto* e = std::get_if<MappingError>(&outcome)) return *e;
    return std::nullopt;
}
} // namespace

TEST(PcpTest, MapRequestIsByteExactAndTheAnswerIsRead)
{
    FakeGateway gateway{[](const std::vector<uint8_t>& req) {
        auto answer = PcpMapAnswer(req, 0, 1800, EXTERNAL, 18333);
        answer.push_back(0xee); // a 61st byte is ignored
        return Datagrams{answer};
    }};
    const auto outcome = MapPcp();
    const auto* result = std::get_if<MappingResult>(&outcome);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->version, 2);
    // The gateway's grant counts, not the request: 2400 seconds were asked for and 1800 given, and
    // the external port is 18333 instead of 8333.
    EXPECT_EQ(result->lifetime, 1800u);
    EXPECT_EQ(result->external.FormatAddrPort(), "203.0.113.5:18333");
    EXPECT_EQ(result->internal.FormatAddrPort(), "127.0.0.1:8333");
    EXPECT_EQ(result->Format(), "pcp:203.0.113.5:18333 -> 127.0.0.1:8333 (for 1800s)");

    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request is 60 bytes: 8 + 16 + 12 + 8 + 16. Numbers are big-endian, so 2400 is 0x0960 and
    // port 8333 is 0x208d, and IPv4 addresses are written in IPv4-mapped IPv6 form.
    const std::vector<uint8_t> expected{
        2, 1, 0, 0, 0, 0, 0x09, 0x60,                                 // version, MAP, lifetime 2400
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1,       // client address
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                        // nonce
        6, 0, 0, 0, 0x20, 0x8d, 0x20, 0x8d,                           // TCP, ports
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};        // suggested external address
    EXPECT_EQ(requests[0], expected);
}

TEST(PcpTest, AnswersAreCheckedAndResultCodesMapped)
{
    struct Case {
        const char* name;
        FakeGateway::Handler answers;
        std::optional<MappingError> error; // nothing: a mapping
    };
    auto with_result = [](uint8_t code) {
        // The code is captured by value because the returned handler outlives this call.
        return [code](const std::vector<uint8_t>& r) { return Datagrams{PcpMapAnswer(r, code, 600, EXTERNAL, 1)}; };
    };
    const std::vector<Case> cases{
        {"nat-pmp unsupported version", [](const std::vector<uint8_t>&) { return Datagrams{PCP_UNSUPPORTED_VERSION}; },
         MappingError::UnsupportedVersion},
        {"8 bytes with another code is too small",
         [](const std::vector<uint8_t>&) { return Datagrams{{0, 0x80, 0, 2, 0, 0, 0, 0}}; },
         MappingError::NetworkError},
        {"59 bytes", [](const std::vector<uint8_t>& r) { auto a = PcpMapAnswer(r, 0, 600, EXTERNAL, 1); a.pop_back(); return Datagrams{a}; },
         MappingError::NetworkError},
        {"wrong nonce, then the right answer",
         [](const std::vector<uint8_t>& r) {
             auto wrong = PcpMapAnswer(r, 0, 600, EXTERNAL, 1);
             // Byte 30 lies in the nonce, which fills bytes 24 to 35; the flip turns its 7 into a
             // 6. Both datagrams answer a single request, so the first must be skipped without
             // using up the only try.
             wrong[30] ^= 1;
             return Datagrams{wrong, PcpMapAnswer(r, 0, 600, EXTERNAL, 1)};
         },
         std::nullopt},
        {"wrong opcode", [](const std::vector<uint8_t>& r) { auto a = PcpMapAnswer(r, 0, 600, EXTERNAL, 1); a[1] = 0x82; return Datagrams{a}; },
         MappingError::NetworkError},
        {"wrong port", [](const std::vector<uint8_t>& r) { auto a = PcpMapAnswer(r, 0, 600, EXTERNAL, 1); a[41] ^= 1; return Datagrams{a}; },
         MappingError::NetworkError},
        {"NO_RESOURCES", with_result(8), MappingError::NoResources},
        {"UNSUPP_OPCODE", with_result(4), MappingError::ProtocolError},
        {"NOT_AUTHORIZED", with_result(2), MappingError::ProtocolError},
        {"NOT_AUTHORIZED again", with_result(2), MappingError::ProtocolError},
    };
    for (const auto& c : cases) {
        FakeGateway gateway{c.answers};
        // Rejected answers keep the try waiting until its deadline.
        const auto outcome = MapPcp(1, c.error == MappingError::NetworkError ? 300ms : 5000ms);
        // A rejected answer and a silent gateway both end as NetworkError, while a matching answer
        // with a failure code is reported by the meaning of that code.
        EXPECT_EQ(ErrorOf(outcome), c.error) << c.name;
    }
}

TEST(PcpTest, ExternalAddressFieldReadsMappedIPv4AndIPv6)
{
    for (const bool v6 : {false, true}) {
        FakeGateway gateway{[v6](const std::vector<uint8_t>& r) {
            auto a = PcpMapAnswer(r, 0, 600, EXTERNAL, 1);
            if (v6) a[44] = 0x20, a[45] = 0x01, a[46] = 0x0d, a[47] = 0xb8, a[54] = a[55] = 0;
            return Datagrams{a};
        }};
        const auto outcome = MapPcp();
        ASSERT_TRUE(std::holds_alternative<MappingResult>(outcome));
        EXPECT_EQ(std::get<MappingResult>(outcome).external.FormatAddr(), v6 ? "2001:db8::cb00:7105" : "203.0.113.5");
    }
}

TEST(PcpTest, SilentGatewayGetsEveryTryThenGivesUp)
{
    FakeGateway gateway{[](const std::vector<uint8_t>&) { return Datagrams{}; }};
    EXPECT_EQ(ErrorOf(MapPcp(3, 100ms)), MappingError::NetworkError);
    EXPECT_EQ(gateway.Requests().size(), 3u);
    // With no tries allowed nothing is sent, so the count stays at 3, but the outcome is still an
    // error rather than an empty mapping.
    EXPECT_EQ(ErrorOf(MapPcp(0, 100ms)), MappingError::NetworkError);
    EXPECT_EQ(gateway.Requests().size(), 3u);

    // An interrupt ends the exchange at once.
    CThreadInterrupt interrupt;
    // Triggered before the call, so the exchange should not wait for even one of its three
    // 5-second timeouts.
    interrupt.Trigger();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf(PCPRequestPortMap(NONCE, LOOPBACK, ANY4, 8333, 2400, interrupt, 3, 5000ms)),
              MappingError::NetworkError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

TEST(PcpTest, WrongFamiliesFailWithoutSending)
{
    FakeGateway gateway{[](const std::vector<uint8_t>&) { return Datagrams{}; }};
    const CNetAddr v6{std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    CThreadInterrupt interrupt;
    EXPECT_EQ(ErrorOf(NATPMPRequestPortMap(v6, 8333, 2400, interrupt, 3, 100ms)), MappingError::NetworkError);
    // Here the gateway address is IPv4 and only the other address is IPv6; the mismatch alone must
    // fail the call.
    EXPECT_EQ(ErrorOf(PCPRequestPortMap(NONCE, LOOPBACK, v6, 8333, 2400, interrupt, 3, 100ms)),
              MappingError::NetworkError);
    // The addresses are refused before a socket is made, so no timeout is spent on them.
    EXPECT_EQ(gateway.sockets_made.load(), 0);
    EXPECT_TRUE(gateway.Requests().empty());
}

TEST(NatPmpTest, ExternalAddressThenMappingByteExact)
{
    FakeGateway gateway{[](const std::vector<uint8_t>& r) {
        // The two NAT-PMP requests are told apart by length: 2 bytes ask for the external address,
        // 12 bytes ask for a mapping.
        if (r.size() == 2) return Datagrams{NatPmpExternalAnswer(0, EXTERNAL)};
        return Datagrams{NatPmpMapAnswer(r, 0, 600)};
    }};
    const auto outcome = MapNatPmp();
    ASSERT_TRUE(std::holds_alternative<MappingResult>(outcome));
    // The result joins both exchanges: the address comes from the first answer and the granted 600
    // seconds from the second.
    EXPECT_EQ(std::get<MappingResult>(outcome).Format(), "natpmp:203.0.113.5:8333 -> 127.0.0.1:8333 (for 600s)");
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], (std::vector<uint8_t>{0, 0}));
    // Opcode 2 maps TCP. After two reserved bytes come the internal port, the external port and a
    // four-byte lifetime, here 2400.
    EXPECT_EQ(requests[1], (std::vector<uint8_t>{0, 2, 0, 0, 0x20, 0x8d, 0x20, 0x8d, 0, 0, 0x09, 0x60}));
}

TEST(NatPmpTest, FailureCodesMap)
{
    struct Case {
        uint16_t external_code;
        uint16_t map_code;
        MappingError error;
    };
    // In the first case the address request fails, and that decides the outcome although the
    // mapping code is 0. The others pass that step and fail on the mapping.
    for (const Case& c : std::vector<Case>{{3, 0, MappingError::ProtocolError},
                                           {0, 4, MappingError::NoResources},
                                           {0, 2, MappingError::ProtocolError},
                                           {0, 5, MappingError::ProtocolError}}) {
        FakeGateway gateway{[c](const std::vector<uint8_t>& r) {
            if (r.size() == 2) return Datagrams{NatPmpExternalAnswer(c.external_code, EXTERNAL)};
            return Datagrams{NatPmpMapAnswer(r, c.map_code, 600)};
        }};
        EXPECT_EQ(ErrorOf(MapNatPmp()), c.error) << c.external_code << "/" << c.map_code;
    }
}

// The two protocols number their results separately: NO_RESOURCES is 8 in PCP but 4 in NAT-PMP.
// Codes without a name still give a text that shows the number.
TEST(PcpTest, ResultTexts)
{
    EXPECT_EQ(PcpResultText(8), "NO_RESOURCES (code 8)");
    EXPECT_EQ(PcpResultText(200), "(unknown) (code 200)");
    EXPECT_EQ(NatPmpResultText(4), "NO_RESOURCES (code 4)");
    EXPECT_EQ(NatPmpResultText(6), "(unknown) (code 6)");
}
