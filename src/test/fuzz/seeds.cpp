// Seed inputs for the fuzz targets, each written with the encoder that the
// node itself uses for that kind of data.
#include <test/fuzz/fuzz.h>

#include <addresstype.h>
#include <blockencodings.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <undo.h>
#include <base58.h>
#include <bech32.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <compressor.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <merkleblock.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <net_settings.h>
#include <netmessagemaker.h>
#include <protocol.h>
#include <netaddress.h>
#include <netbase.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/verify_flags.h>
#include <serialize.h>
#include <streams.h>
#include <transport.h>
#include <test/util/chainstate_harness.h>
#include <test/util/legacy_wallet_file.h>
#include <test/util/script_test_util.h>
#include <test/util/sign_templates.h>
#include <univalue/univalue.h>
#include <tinyformat/tinyformat.h>
#include <util/strencodings.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using Seed = std::vector<uint8_t>;

// Copies what the stream still holds and leaves it unread, so a caller can take the bytes of the
// same stream twice, as happens with psbt_bytes.
Seed Bytes(const DataStream& s)
{
    Seed out;
    for (std::byte b : s) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// The fold writes the parts in argument order with nothing between them. Each part's C++ type sets
// its encoding: uint32_t{600} becomes 58 02 00 00, while a uint64_t of the same value takes eight
// bytes. Callers therefore spell out integer types, and changing one changes the seed's layout.
template <typename... T>
Seed Encode(const T&... parts)
{
    DataStream s;
    (s << ... << parts);
    return Bytes(s);
}

// Adds no length and no terminator, so the text runs to the end of the seed.
Seed Text(const std::string& text) { return {text.begin(), text.end()}; }

// Takes the seed by value, so the insertion at the front shifts a private copy and the caller's
// bytes stay as they were.
Seed Prefixed(uint8_t first, Seed rest)
{
    rest.insert(rest.begin(), first);
    return rest;
}

// Unlike the overload for streams, this yields the key's own bytes without a length: 33 for a
// compressed key, 65 for an uncompressed one.
std::vector<unsigned char> Bytes(const CPubKey& k) { return {k.begin(), k.end()}; }

// Spends a P2WPKH output of 50000 made for the given key. With witness set to false the input
// carries no witness at all, which gives callers a matching pair for the two transaction
// encodings.
CMutableTransaction SampleSpend(const CPubKey& pub, bool witness)
{
    const CScript spk{ScriptForDestination(WitnessV0KeyHash(pub))};
    const CMutableTransaction credit{test::BuildCreditingTransaction(spk, 50000)};
    CScriptWitness wit;
    // The stack has the P2WPKH shape, signature then key, but the signature is 72 filler bytes. It
    // serves decoding and script paths, not a spend that verifies.
    if (witness) wit.stack = {std::vector<unsigned char>(72, 0x30), Bytes(pub)};
    return test::BuildSpendingTransaction(CScript(), wit, credit);
}


/** Input for the peer-manager body: the peers' setup bytes, then operations. */
class PeerScript
{
public:
    /** Each peer: its shape byte (connection type, handshake options) and permissions. */
    explicit PeerScript(const std::vector<std::pair<uint8_t, NetPermissionFlags>>& peers)
    {
        // The count is stored less one, so one peer gives 0 and two give 1. The list must not be
        // empty, because zero peers would wrap to 255.
        m_bytes.push_back(static_cast<uint8_t>(peers.size() - 1));
        for (const auto& [shape, permissions] : peers) {
            m_bytes.push_back(shape);
            // One byte is kept, so a permission flag above bit 7 would be lost here.
            m_bytes.push_back(static_cast<uint8_t>(permissions));
        }
    }
    PeerScript& Send(uint8_t peer, const CSerializedNetMsg& msg)
    {
        // The message type is stored as its position in KnownMessageTypes, not as text. Reordering
        // that list changes what existing seeds mean, so they then have to be written again. A
        // type that isn't in the list would get the position one past its end.
        const auto known{std::find(KnownMessageTypes.begin(), KnownMessageTypes.end(), msg.m_msg_type)};
        // The top two bits hold the peer, so peers run from 0 to 3, and the low six hold the
        // type's position. Positions must stay below 36, where the codes of Wait, StaleTipCheck
        // and SendPass begin.
        m_bytes.push_back(static_cast<uint8_t>(peer << 6 | (known - KnownMessageTypes.begin())));
        // The length takes two bytes, low byte first: 300 is written as 2c 01. A payload must stay
        // below 65536 bytes, or the length would no longer match the bytes that follow.
        m_bytes.push_back(static_cast<uint8_t>(msg.m_bytes.size()));
        m_bytes.push_back(static_cast<uint8_t>(msg.m_bytes.size() >> 8));
        m_bytes.insert(m_bytes.end(), msg.m_bytes.begin(), msg.m_bytes.end());
        return *this;
    }
    template <typename... Args>
    PeerScript& Send(uint8_t peer, const std::string& type, const Args&... args)
    {
        // Serializes the arguments in order and passes the finished message to the other overload,
        // which does the framing.
        return Send(peer, MakeSerializedNetMsg(type, args...));
    }
    /** Moves the mock clock by seconds << shift (shift below 8). */
    PeerScript& Wait(uint16_t seconds, uint8_t shift = 0)
    {
        // The shift is part of the operation code, 36 to 43; a shift of 8 would give 44, the code
        // of StaleTipCheck. Wait(1200, 2) writes 38, b0, 04 and stands for 1200 << 2 = 4800
        // seconds, which reaches spans that sixteen bits of seconds can't hold.
        m_bytes.insert(m_bytes.end(), {static_cast<uint8_t>(36 + shift), static_cast<uint8_t>(seconds),
                                       static_cast<uint8_t>(seconds >> 8)});
        return *this;
    }
    PeerScript& StaleTipCheck()
    {
        // This code has no peer in its top bits, since the check concerns the node as a whole.
        m_bytes.push_back(44);
        return *this;
    }
    PeerScript& SendPass(uint8_t peer)
    {
        // Peer 1 gives 64 | 48 = 112. No length or payload follows.
        m_bytes.push_back(static_cast<uint8_t>(peer << 6 | 48));
        return *this;
    }
    Seed Done() const { return m_bytes; }

private:
    Seed m_bytes;
};

/** Scripts over the chain that the peer-manager body's node mines, and the next block on it. */
std::vector<Seed> PeerMessagesSeeds()
{
    const auto params{CChainParams::ForRegtest({})};
    std::vector<std::shared_ptr<CBlock>> chain{std::make_shared<CBlock>(params->GenesisBlock())};
    // Runs one block past the node's chain length. Index equals height, since genesis sits at 0,
    // and the extra last block is the one the scripts deliver as new.
    for (int height = 1; height <= fuzz::PEER_NODE_CHAIN_LENGTH + 1; ++height) {
        // The reference is to the block, not to the vector's slot. The shared pointer keeps the
        // block in place when push_back reallocates the vector.
        const CBlock& prev{*chain.back()};
        chain.push_back(test::MineOn(*params, prev.GetHash(), height - 1, prev.nTime));
    }
    const CBlock& next{*chain.back()};
    // The node's tip is the last block but one in this vector; chain.back() would name a block
    // that the node has yet to receive.
    const uint256 tip{chain[fuzz::PEER_NODE_CHAIN_LENGTH]->GetHash()};
    // Spends the coinbase of the first mined block, the one buried deepest under the rest and so
    // the first to mature.
    const CTransactionRef spend{MakeTransactionRef(test::TestChain::SpendCoinbase(*chain[1], 1000))};
    // Runs from newest to oldest, as a block locator does, and ends at genesis so that a common
    // block is found. Index 100 needs PEER_NODE_CHAIN_LENGTH to be at least 99, or it reads past
    // the vector.
    const std::vector<uint256> locator{tip, chain[100]->GetHash(), chain[0]->GetHash()};
    constexpr uint8_t INBOUND{0x18}; // with "wtxidrelay" and "sendaddrv2"
    constexpr uint8_t OUTBOUND{0x19}, BLOCK_RELAY{0x04}, NO_HANDSHAKE{0x80};
    const auto none{NetPermissionFlags::None};
    // Stands in for each address field of the hand-made "version" message: 8 bytes of services, 16
    // of address and 2 of port.
    const std::array<uint8_t, 26> no_addr{};
    const std::vector<CAddress> addrs{
        CAddress{CService{ResolveHost("1.2.3.4", false).value(), 8333}, NODE_NETWORK, 1'700'000'000},
        CAddress{CService{ResolveHost("2001:4860::8888", false).value(), 8333}, NODE_WITNESS, 1'700'000'000}};

    std::vector<Seed> seeds;
    seeds.push_back(PeerScript{{{INBOUND, none}}}
                        .Send(0, NetMsgType::PING, uint64_t{7})
                        .Send(0, NetMsgType::GETADDR)
                        .Send(0, NetMsgType::SENDHEADERS)
                        .Send(0, NetMsgType::SENDCMPCT, true, uint64_t{2})
                        .Send(0, NetMsgType::FEEFILTER, CAmount{1000})
                        .Send(0, NetMsgType::GETHEADERS, int32_t{PROTOCOL_VERSION}, locator, uint256{})
                        .Send(0, NetMsgType::GETBLOCKS, int32_t{PROTOCOL_VERSION}, locator, uint256{})
                        .Wait(1200, 2)
                        .SendPass(0)
                        .Done());
    // Peer 0 delivers the new block, header first and then in full. Only after that does peer 1
    // ask for the block and for its transaction at index 0, so the requests name a block the node
    // has had a chance to take in.
    seeds.push_back(PeerScript{{{OUTBOUND, none}, {INBOUND, none}}}
                        .Send(1, NetMsgType::SENDCMPCT, true, uint64_t{2})
                        .Send(0, MakeHeadersMsg({next.GetBlockHeader()}))
                        .Send(0, NetMsgType::BLOCK, TX_WITH_WITNESS(next))
                        .Send(1, NetMsgType::GETDATA, std::vector<CInv>{{INV_BLOCK | INV_WITNESS_FLAG, next.GetHash()}})
                        .Send(1, NetMsgType::GETBLOCKTXN, BlockTransactionsRequest{next.GetHash(), {0}})
                        .StaleTipCheck()
                        .Done());
    // The compact form comes before any other announcement of the block, followed by a "blocktxn"
    // that carries no transactions. The wait is 60000 << 3 = 480000 seconds, more than five days,
    // so the stale tip check that follows sees a very old tip.
    seeds.push_back(PeerScript{{{BLOCK_RELAY, none}}}
                        .Send(0, NetMsgType::SENDCMPCT, true, uint64_t{2})
                        .Send(0, NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{next, 5})
                        .Send(0, NetMsgType::BLOCKTXN, BlockTransactions{BlockTransactionsRequest{next.GetHash(), {}}})
                        .Send(0, NetMsgType::INV, std::vector<CInv>{{INV_BLOCK, next.GetHash()}})
                        .Wait(60000, 3)
                        .StaleTipCheck()
                        .Done());
    // Peer 0 announces a transaction by witness hash and then sends it; peer 1 asks for it by that
    // same hash. The "notfound" names a different hash, one that this script never announced.
    seeds.push_back(PeerScript{{{INBOUND, none}, {OUTBOUND, NetPermissionFlags::Relay}}}
                        .Send(0, NetMsgType::INV, std::vector<CInv>{{INV_WTX, spend->GetWitnessHash().ToUint256()}})
                        .Send(0, NetMsgType::TX, TX_WITH_WITNESS(*spend))
                        .Send(1, NetMsgType::MEMPOOL)
                        .Send(1, NetMsgType::GETDATA, std::vector<CInv>{{INV_WTX, spend->GetWitnessHash().ToUint256()}})
                        .Send(0, NetMsgType::NOTFOUND, std::vector<CInv>{{INV_WTX, uint256::ONE}})
                        .Wait(30)
                        .SendPass(1)
                        .Done());
    // All 64 filter bits are set, so the filter matches everything and the filtered block has a
    // transaction to show. The request for it must stand between "filterload" and "filterclear",
    // while a filter is in place.
    seeds.push_back(PeerScript{{{INBOUND, NetPermissionFlags::BloomFilter}}}
                        .Send(0, NetMsgType::FILTERLOAD, std::vector<unsigned char>(8, 0xff), uint32_t{3},
                              uint32_t{5}, uint8_t{1})
                        .Send(0, NetMsgType::FILTERADD, std::vector<unsigned char>(32, 1))
                        .Send(0, NetMsgType::GETDATA, std::vector<CInv>{{INV_FILTERED_BLOCK, chain[1]->GetHash()}})
                        .Send(0, NetMsgType::FILTERCLEAR)
                        .Done());
    // Both peers send the same two addresses, one in each wire encoding, so the two decoders meet
    // equal content.
    seeds.push_back(PeerScript{{{INBOUND, none}, {OUTBOUND, NetPermissionFlags::Addr}}}
                        .Send(0, MakeSerializedNetMsg(NetMsgType::ADDRV2, WithParams(ADDR_NETWORK_V2, addrs)))
                        .Send(1, MakeSerializedNetMsg(NetMsgType::ADDR, WithParams(ADDR_NETWORK_V1, addrs)))
                        .Send(1, NetMsgType::GETADDR)
                        .Wait(3600, 1)
                        .SendPass(0)
                        .Done());
    // The first two requests cover the blocks from height 1 up to the tip; the checkpoint request
    // takes only the stop hash.
    seeds.push_back(PeerScript{{{INBOUND, none}}}
                        .Send(0, NetMsgType::GETCFILTERS, uint8_t{0}, uint32_t{1}, tip)
                        .Send(0, NetMsgType::GETCFHEADERS, uint8_t{0}, uint32_t{1}, tip)
                        .Send(0, NetMsgType::GETCFCHECKPT, uint8_t{0}, tip)
                        .Done());
    // The handshake by hand, with transaction reconciliation offered before "verack".
    seeds.push_back(PeerScript{{{NO_HANDSHAKE, none}}}
                        .Send(0, NetMsgType::VERSION, int32_t{PROTOCOL_VERSION}, uint64_t{NODE_NETWORK | NODE_WITNESS},
                              int64_t{0}, no_addr, no_addr, uint64_t{99}, std::string{"/seed:1/"}, int32_t{0},
                              uint8_t{1})
                        .Send(0, NetMsgType::WTXIDRELAY)
                        .Send(0, NetMsgType::SENDTXRCNCL, uint32_t{1}, uint64_t{0x1234})
                        .Send(0, NetMsgType::VERACK)
                        .Send(0, NetMsgType::PONG, uint64_t{1})
                        .Done());
    return seeds;
}

/** Requests for the raw HTTP body: pieces of at most 256 bytes, each after
 *  its operation byte and length byte. */
class HttpScript
{
public:
    HttpScript& Send(uint8_t conn, const std::string& bytes)
    {
        // A text of 300 bytes becomes two pieces of 256 and 44. An empty text writes nothing,
        // which keeps the size below from wrapping at zero.
        for (size_t pos = 0; pos < bytes.size(); pos += 256) {
            const std::string piece{bytes.substr(pos, 256)};
            // The connection sits in the top two bits, which allows 0 to 3. The zero in the low
            // six bits marks a send; the other methods put their own codes there.
            m_bytes.push_back(static_cast<uint8_t>(conn << 6));
            // Stored less one so that a full piece fits in a byte: 256 is written as 255, and 44
            // as 43.
            m_bytes.push_back(static_cast<uint8_t>(piece.size() - 1));
            m_bytes.insert(m_bytes.end(), piece.begin(), piece.end());
        }
        return *this;
    }
    /** Reads what has come, after waiting a millisecond for it when wait is set. */
    HttpScript& Read(uint8_t conn, bool wait = true)
    {
        // For connection 1 this gives 64 | 52 = 116 with the wait and 64 | 48 = 112 without it.
        m_bytes.push_back(static_cast<uint8_t>(conn << 6 | (wait ? 52 : 48)));
        return *this;
    }
    HttpScript& CloseWrite(uint8_t conn)
    {
        m_bytes.push_back(static_cast<uint8_t>(conn << 6 | 56));
        return *this;
    }
    HttpScript& Close(uint8_t conn)
    {
        m_bytes.push_back(static_cast<uint8_t>(conn << 6 | 60));
        return *this;
    }
    Seed Done() const { return m_bytes; }

private:
    Seed m_bytes;
};

// The marker {auth} goes into the seed as plain text, not as credentials. Each extra header must
// end in \r\n, or it would run into Content-Length. The length counts the body's bytes alone, so
// the 42 bytes of the "uptime" call give "Content-Length: 42".
std::string HttpPost(const std::string& uri, const std::string& body, const std::string& extra_headers = "")
{
    return "POST " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<Seed> RawHttpSeeds()
{
    const std::string call{R"({"jsonrpc":"2.0","method":"uptime","id":1})"};
    // The last element is a bare number, so the batch mixes two calls with an entry that is not a
    // request object.
    const std::string batch{R"([{"method":"help","params":["uptime"],"id":1},{"method":"getrpcinfo","id":2},1])"};
    std::string chunked{"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\nTransfer-Encoding: chunked\r\n\r\n"};
    // Chunk sizes are hexadecimal. The call is 42 bytes long, so the chunks are headed "a" for 10
    // and "20" for the other 32, and a chunk of size zero ends the body.
    chunked += strprintf("%x\r\n%s\r\n", 10, call.substr(0, 10)) +
               strprintf("%x\r\n%s\r\n", call.size() - 10, call.substr(10)) + "0\r\n\r\n";
    // The second seed sends two requests back to back and reads twice. The fourth cuts a request
    // after 40 bytes, inside the name "Authorization" (17 + 17 + 6), and lets another connection
    // send a whole request in between. Others end by closing one or both directions.
    return {
        HttpScript{}.Send(0, HttpPost("/", call)).Read(0).Done(),
        HttpScript{}.Send(0, HttpPost("/", call) + HttpPost("/wallet/w", batch)).Read(0).Read(0).Done(),
        HttpScript{}.Send(1, chunked).Read(1).Done(),
        HttpScript{}
            .Send(0, HttpPost("/", call).substr(0, 40))
            .Send(1, "GET /rest/chaininfo.json HTTP/1.1\r\nHost: x\r\n\r\n")
            .Send(0, HttpPost("/", call).substr(40))
            .Read(1)
            .Close(0)
            .Done(),
        HttpScript{}.Send(2, HttpPost("/", call, "Connection: close\r\n")).CloseWrite(2).Read(2).Done(),
        HttpScript{}.Send(0, "GET /rest/block/notahash.hex HTTP/1.0\r\n\r\n").Read(0).Send(0, "HEAD / HTTP/1.1\r\n\r\n").Done(),
        HttpScript{}.Send(0, "POST / HTTP/1.1\r\nAuthorization: Basic eDp5\r\nContent-Length: 2\r\n\r\n{}").Close(0).Done(),
    };
}

} // namespace

// The map's keys name the targets, and the writer uses them as directory names. Later seeds reuse
// objects built earlier, such as block, huge and checksig, so the order of the steps matters and a
// change to one object can alter several corpora.
std::map<std::string, std::vector<std::vector<uint8_t>>> fuzz::SeedCorpora()
{
    // Sets the process-wide chain. FormatAddress and the descriptor code below take no chain
    // argument and rely on it, so it has to come before them.
    SelectChainParams(ChainKind::MAIN);
    const auto main{CChainParams::ForMain()};
    const CKey key{test::TestKey(1)};
    const CPubKey pub{key.DerivePubKey()};
    const XOnlyPubKey xonly{pub};
    std::map<std::string, std::vector<Seed>> seeds;

    const CMutableTransaction with_witness{SampleSpend(pub, true)};
    const CMutableTransaction plain{SampleSpend(pub, false)};
    // Outputs whose sum overflows a signed 64-bit amount.
    CMutableTransaction huge{plain};
    // Each output holds 2^62, which fits by itself; the two add up to 2^63, one more than the
    // largest signed 64-bit value.
    huge.vout.assign(2, CTxOut{CAmount{1} << 62, CScript() << OP_TRUE});
    seeds["transaction"] = {Encode(TX_WITH_WITNESS(with_witness)), Encode(TX_NO_WITNESS(plain)),
                            Encode(TX_WITH_WITNESS(main->GenesisBlock().vtx[0])), Encode(TX_NO_WITNESS(huge))};

    CBlock block{main->GenesisBlock()};
    // Only the transaction list grows. The header keeps the merkle root of the genesis block, so
    // this block decodes but its root doesn't cover the second transaction.
    block.vtx.push_back(MakeTransactionRef(with_witness));
    // The middle seed is a header alone, so a block decoder runs out of input at the transaction
    // count.
    seeds["block"] = {Encode(TX_WITH_WITNESS(main->GenesisBlock())), Encode(main->GenesisBlock().GetBlockHeader()),
                      Encode(TX_WITH_WITNESS(block))};
    // The hex body reads its input as hex text too: the same records written out as hex.
    for (const auto* kind : {"transaction", "block"}) {
        // Both lists must be filled by now, since operator[] would quietly create an empty one.
        // Adding "hex_decode" inside the loop is fine, because inserting into a std::map leaves
        // references to its other entries valid.
        for (const Seed& seed : seeds[kind]) {
            const std::string hex{BytesToHex(seed)};
            seeds["hex_decode"].emplace_back(hex.begin(), hex.end());
        }
    }

    UniValue obj{UniValue::VOBJ};
    obj.append_member("method", UniValue{std::string{"getblock"}});
    UniValue params{UniValue::VARR};
    // The parameters cover the JSON value kinds: a negative integer, a fraction, a boolean, a
    // string with non-ASCII bytes and characters that need escaping, and null.
    params.append(UniValue{int64_t{-12}});
    params.append(UniValue{2.5e-3});
    params.append(UniValue{true});
    params.append(UniValue{std::string{"\xC3\xA9\n\""}});
    params.append(UniValue{});
    obj.append_member("params", params);
    seeds["json"] = {Text(obj.serialize()), Text(params.serialize(0, 0)), Text(obj.serialize(2))};

    const CScript p2wpkh{ScriptForDestination(WitnessV0KeyHash(pub))};
    const CScript p2pkh{ScriptForDestination(PKHash(pub))};
    const CScript p2tr{ScriptForDestination(WitnessV1Taproot(xonly))};
    const CScript checksig{CScript() << Bytes(pub) << OP_CHECKSIG};
    const std::vector<std::vector<unsigned char>> no_items;
    const std::vector<std::vector<unsigned char>> p2wpkh_items{std::vector<unsigned char>(72, 0x30), Bytes(pub)};
    const std::vector<std::vector<unsigned char>> p2tr_items{std::vector<unsigned char>(64, 1)};
    // The cast fixes the width at four bytes, because Encode writes an argument by its type.
    const uint32_t standard{static_cast<uint32_t>(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_DERSIG)};
    // Each seed holds the flags, the output script, the input script and the witness items, in
    // that order. Signatures are filler bytes, so these spends have the right shape but don't
    // verify. The fourth needs no signature: OP_1 takes the first branch and leaves 2 on the
    // stack.
    seeds["script"] = {
        Encode(standard, p2wpkh, CScript(), p2wpkh_items),
        Encode(standard, p2pkh, CScript() << std::vector<unsigned char>(72, 0x30) << Bytes(pub), no_items),
        Encode(uint32_t{0x3fffff}, p2tr, CScript(), p2tr_items),
        Encode(uint32_t{0}, CScript() << OP_1 << OP_IF << OP_2 << OP_ELSE << OP_3 << OP_ENDIF, CScript(), no_items),
        Encode(standard, checksig, CScript() << std::vector<unsigned char>(71, 0x30), no_items),
    };

    std::vector<Seed> addresses;
    for (const AddressDestination& dest : {AddressDestination{PKHash(pub)}, AddressDestination{WitnessV0KeyHash(pub)},
                                           AddressDestination{WitnessV1Taproot(xonly)},
                                           AddressDestination{ScriptHash(checksig)}}) {
        addresses.push_back(Text(FormatAddress(dest)));
    }
    // The checksum is right but the payload is a 33-byte public key, so decoding gets past the
    // checksum and has to judge the content.
    addresses.push_back(Text(Base58CheckEncode(Bytes(pub))));
    // The data are five-bit groups, so 31 is the largest value allowed. The prefix "tq" goes with
    // a correct checksum, which leaves the prefix and data to be judged.
    addresses.push_back(Text(bech32::Bech32Encode(bech32::Encoding::BECH32M, "tq", {1, 2, 3, 31, 0})));
    seeds["address"] = addresses;

    seeds["config"] = {Text("a=1\nx=2\n# comment\n[test]\nrpcport=18332\nnox=1\n"),
                       Text("-a\n-x=3\n-noa\n-rpcport=1\nwords\n-after"),
                       Text("includeconf=other.conf\n[main]\nconnect=127.0.0.1\n")};

    // Every seed is four 32-bit numbers and one 64-bit number, 24 bytes in all. The explicit types
    // keep that layout.
    seeds["pow"] = {Encode(uint32_t{0x1d00ffff}, uint32_t{600}, uint32_t{10}, uint32_t{172800}, uint64_t{1} << 47),
                    Encode(uint32_t{0x1e02cbd3}, uint32_t{600}, uint32_t{0}, uint32_t{172800}, uint64_t{0}),
                    Encode(main->GenesisBlock().nBits, uint32_t{150}, uint32_t{2016}, uint32_t{3600}, uint64_t{12345})};

    std::vector<Seed> streams;
    // The values sit at the size steps of CompactSize: 252 still takes one byte, 253 takes three
    // (fd fd 00) and 0x10000 takes five. The last, 0x02000000, is the largest that a range-checked
    // read accepts. Each is then repeated as a VarInt, where 252 is 80 7c.
    for (uint64_t n : {uint64_t{0}, uint64_t{252}, uint64_t{253}, uint64_t{0x10000}, uint64_t{0x02000000}}) {
        DataStream s;
        EmitCompactSize(s, n);
        EmitVarInt(s, n);
        streams.push_back(Bytes(s));
    }
    streams.push_back(Encode(std::string{"text"}, std::vector<unsigned char>{1, 2, 3}));
    // The empty inner vector is there for the zero length: the whole seed reads 03 01 01 00 02 02
    // 03.
    streams.push_back(Encode(std::vector<std::vector<unsigned char>>{{1}, {}, {2, 3}}));
    streams.push_back(Encode(std::vector<uint64_t>{1, 2, 3}));
    seeds["streams"] = streams;

    std::vector<unsigned char> sig;
    key.SignEcdsa(uint256{}, sig);
    sig.push_back(0x01); // hash type
    std::vector<unsigned char> recoverable;
    key.SignRecoverable(uint256{}, recoverable);
    // Only the key gets a length byte, as the signature is whatever remains. The lengths used
    // here, 33, 65 and 32, all fit in it.
    auto key_and_sig = [](const std::vector<unsigned char>& k, const std::vector<unsigned char>& s) {
        Seed seed{static_cast<uint8_t>(k.size())};
        seed.insert(seed.end(), k.begin(), k.end());
        seed.insert(seed.end(), s.begin(), s.end());
        return seed;
    };
    CPubKey full{pub};
    // Expands the key in place, so it works on a copy; the seeds further down still need pub in
    // compressed form.
    full.ToUncompressed();
    seeds["pubkey"] = {key_and_sig(Bytes(pub), sig), key_and_sig(Bytes(full), recoverable),
                       key_and_sig({xonly.begin(), xonly.end()}, std::vector<unsigned char>(64, 7))};

    DataStream coin;
    // Height and coinbase flag share one number, twice the height plus the flag: 201 means height
    // 100 and a coinbase. The 14 used for the second coin means height 7 and no coinbase.
    EmitVarInt(coin, uint32_t{2 * 100 + 1});
    coin << Using<TxOutCompression>(CTxOut{50000, p2pkh});
    DataStream raw_coin;
    EmitVarInt(raw_coin, uint32_t{2 * 7});
    // A bare key with OP_CHECKSIG has a short compressed form. The added OP_DROP breaks that
    // pattern, so the script is stored in full. It is appended to a copy, because checksig is used
    // again below.
    raw_coin << Using<TxOutCompression>(CTxOut{1, CScript(checksig) << OP_DROP});
    MuHash3072 set_hash;
    // One element is added and another removed, so both the numerator and the denominator of the
    // set hash differ from one.
    set_hash.AddElement(Bytes(pub));
    set_hash.RemoveElement(std::vector<unsigned char>{1, 2});
    seeds["dbvalue"] = {Prefixed(0, Bytes(coin)), Prefixed(0, Bytes(raw_coin)),
                        Prefixed(1, Encode(CBlockLocator{{main->GenesisBlock().GetHash(), uint256{}}})),
                        Prefixed(2, Encode(set_hash))};

    const CPubKey pub2{test::TestKey(2).DerivePubKey()};
    auto script_seed = [](uint8_t choice, const CScript& script) { return Prefixed(choice, Seed(script.begin(), script.end())); };
    // Needs a signature and a relative lock of 144 blocks. The descriptor seeds express the same
    // condition as and_v(v:pk(...),older(144)).
    const CScript older{CScript() << Bytes(pub) << OP_CHECKSIGVERIFY << 144 << OP_CHECKSEQUENCEVERIFY};
    // One signature of two keys: the integers 1 and 2 are pushed as OP_1 and OP_2.
    const CScript multi{CScript() << 1 << Bytes(pub) << Bytes(pub2) << 2 << OP_CHECKMULTISIG};
    const CScript pkh{CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 9) << OP_EQUALVERIFY
                                << OP_CHECKSIG};
    const CScript hashlock{CScript() << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << std::vector<unsigned char>(32, 5)
                                     << OP_EQUAL};
    const XOnlyPubKey x2{pub2};
    // The tapscript counterpart of a multisig, with x-only keys. The first OP_CHECKSIG leaves 0 or
    // 1, OP_CHECKSIGADD adds the second result, and the sum has to equal 2, so both keys must
    // sign.
    const CScript multi_a{CScript() << std::vector<unsigned char>(xonly.begin(), xonly.end()) << OP_CHECKSIG
                                    << std::vector<unsigned char>(x2.begin(), x2.end()) << OP_CHECKSIGADD << 2
                                    << OP_NUMEQUAL};
    seeds["miniscript"] = {script_seed(0, checksig), script_seed(6, older), script_seed(2, multi), script_seed(4, pkh),
                           script_seed(4, hashlock), script_seed(7, multi_a)};
    // One plain "ping" message as a peer sends it.
    V1Transport sender{0};
    CSerializedNetMsg ping;
    ping.m_msg_type = "ping";
    ping.m_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    sender.QueueMessageToSend(ping);
    Seed wire;
    for (;;) {
        // The transport may hand out a message in several chunks, so the loop goes on until an
        // empty one shows that nothing is left.
        const auto chunk{sender.PeekBytesToSend(false)};
        if (chunk.bytes.empty()) break;
        wire.insert(wire.end(), chunk.bytes.begin(), chunk.bytes.end());
        // Reporting the bytes as sent is what moves the transport forward; without it the same
        // chunk would come back forever. The copy above comes first because the chunk only refers
        // to the transport's bytes.
        sender.MarkBytesSent(chunk.bytes.size());
    }
    seeds["transport"] = {wire};

    const std::vector<CAddress> addrs{
        CAddress{CService{ResolveHost("1.2.3.4", false).value(), 8333}, 9, 1'700'000'000},
        CAddress{CService{ResolveHost("2001:4860::8888", false).value(), 1}, 1},
    };
    // The same two addresses go through both network encodings and the disk encoding, so the seeds
    // differ in format alone.
    for (const auto& params : {ADDR_NETWORK_V1, ADDR_NETWORK_V2, ADDR_DISK_V2}) {
        DataStream s;
        s << WithParams(params, addrs);
        seeds["p2p_address"].push_back(Bytes(s));
    }
    seeds["net_text"] = {Text("1.2.3.0/24"), Text("noban,relay@[::1]:8333"), Text("in,out,mempool@10.0.0.0/255.0.0.0"),
                         Text("fc00::1")};
    // Legacy wallet files in both byte orders: a two-level tree, an overflow
    // chain and a deleted item.
    std::vector<test::LegacyItem> items;
    for (int i = 0; i < 12; ++i) {
        // Keys and values alternate, so pair i takes items 2i and 2i + 1. The twelve pairs make 24
        // items, or four leaves of six, which is why a level above the leaves is needed. An even
        // leaf size keeps each pair on one leaf.
        items.push_back({Seed{0x04, 'k', static_cast<uint8_t>(i)}});
        // The value of pair 3 is 700 bytes, more than a whole 512-byte page, which forces the
        // overflow chain.
        items.push_back({Seed(i == 3 ? 700 : 8, static_cast<uint8_t>(i))});
    }
    // Items 4 and 5 are the key and the value of pair 2. They are marked together so that no value
    // is left without its key.
    items[4].deleted = true;
    items[5].deleted = true;
    for (const bool big_endian : {false, true}) {
        seeds["legacy_wallet"].push_back(
            test::BuildLegacyFile(items, {.page_size = 512, .big_endian = big_endian, .items_per_leaf = 6}).image);
    }
    // Wallet record values, each after the byte that picks its kind.
    {
        wallet::CWalletTx wtx{MakeTransactionRef(with_witness), wallet::TxStateConfirmed{uint256::ONE, -1, 2}};
        wtx.mapValue["comment"] = "x";
        wtx.vOrderForm = {{"a", "b"}};
        wtx.order_pos = 4;
        wallet::KeyMetadata meta;
        meta.hdKeypath = "m/0'/1";
        // The high bit marks a hardened step in a key path, so 0x80000002 is hardened index 2 and
        // the 1 before it is a normal step.
        meta.key_origin.path = {1, 0x80000002};
        wallet::CMasterKey mkey;
        mkey.encrypted_key.assign(48, 7);
        FlatSigningProvider keys;
        std::string error;
        // The final argument demands a checksum, so the text gets one before it is parsed. The
        // descriptor holds only a public key, and so adds no private keys to the provider.
        auto desc{ParseDescriptorString(AppendDescriptorChecksum("wpkh(" + BytesToHex(Bytes(pub)) + ")"), keys, error, true)};
        // at(0) throws if parsing gave no descriptor, so a bad text stops here instead of ending
        // up as an empty record.
        const wallet::WalletDescriptor wdesc{std::shared_ptr<::Descriptor>{std::move(desc.at(0))}, 1, 0, 0, 0};
        seeds["wallet_record"] = {Prefixed(0, Encode(wtx)), Prefixed(1, Encode(meta)), Prefixed(2, Encode(wallet::HDChain{})),
                                  Prefixed(3, Encode(mkey)), Prefixed(4, Encode(wdesc)),
                                  Prefixed(5, Encode(Using<wallet::PubKeyFormatter>(pub)))};
    }

    PartiallySignedTransaction psbt{plain};
    // Matches the output that SampleSpend spends, 50000 to the same key's P2WPKH script, so the
    // input's data agrees with its transaction.
    psbt.inputs[0].witness_utxo = CTxOut{50000, p2wpkh};
    DataStream psbt_bytes;
    psbt.WriteTo(psbt_bytes);
    DataStream bare_psbt;
    PartiallySignedTransaction{with_witness}.WriteTo(bare_psbt);
    seeds["psbt"] = {Bytes(psbt_bytes), Bytes(bare_psbt)};

    const std::string pub_hex{BytesToHex(Bytes(pub))};
    const std::string pub2_hex{BytesToHex(Bytes(pub2))};
    const std::string xonly_hex{BytesToHex(std::vector<unsigned char>(xonly.begin(), xonly.end()))};
    // Only the last text carries a checksum, so the seeds cover parsing both with and without one.
    seeds["descriptor"] = {Text("wpkh(" + pub_hex + ")"), Text("sh(multi(1," + pub_hex + "," + pub2_hex + "))"),
                           Text("tr(" + xonly_hex + ",pk(" + BytesToHex(std::vector<unsigned char>(x2.begin(), x2.end())) + "))"),
                           Text("wsh(and_v(v:pk(" + pub_hex + "),older(144)))"), Text("addr(" + FormatAddress(PKHash(pub)) + ")"),
                           Text(AppendDescriptorChecksum("raw(" + BytesToHex(checksig) + ")"))};

    CBlockUndo undo;
    undo.vtxundo.emplace_back();
    // The two spent coins differ in the coinbase flag: the first is from height 120 and no
    // coinbase, the second is a coinbase from height 1.
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{50000, p2pkh}, 120, false);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{7, checksig}, 1, true);
    seeds["undo"] = {Encode(undo), Encode(CBlockUndo{})};

    const CBlockHeaderAndShortTxIDs cmpct{block, 7};
    // Index 1 is the transaction appended to the genesis block above.
    BlockTransactionsRequest request{block.GetHash(), {1}};
    BlockTransactions transactions{request};
    // The answer was built from the request and has one slot for each index asked for, so slot 0
    // here holds the block's transaction 1.
    transactions.txn[0] = block.vtx[1];
    const std::string huge_hex{BytesToHex(Encode(TX_NO_WITNESS(huge)))};
    const Seed psbt_seed{Bytes(psbt_bytes)};
    const std::string psbt_base64{Base64Encode(std::span<const uint8_t>{psbt_seed})};
    // The calls differ in form as well as method: positional parameters, named parameters, a
    // batch, and a call without an id. The first carries the outputs whose sum overflows.
    seeds["jsonrpc"] = {
        Text(R"({"method":"decoderawtransaction","params":[")" + huge_hex + R"("],"id":1})"),
        Text(R"({"jsonrpc":"2.0","method":"decodepsbt","params":{"psbt":")" + psbt_base64 + R"("},"id":"x"})"),
        Text(R"([{"method":"decodescript","params":[")" + BytesToHex(checksig) + R"("]},)"
             "{\"method\":\"getdescriptorinfo\",\"params\":[\"wpkh(" + pub_hex + ")\"]}]"),
        Text(R"({"method":"createrawtransaction","params":[[],[{"data":"00"}]]})"),
    };
    seeds["cmpctblock"] = {Prefixed(0, Encode(cmpct)), Prefixed(1, Encode(request)), Prefixed(2, Encode(transactions))};
    // A proof of the block's second transaction, one of all three of a
    // longer block, and the builder's inputs: a transaction count, then marks.
    std::vector<CTransactionRef> three{block.vtx};
    three.push_back(MakeTransactionRef(plain));
    // Copies the block with its header, so the wider block has three transactions under an
    // unchanged merkle root.
    CBlock wider{block};
    wider.vtx = three;
    const std::set<Txid> second{block.vtx[1]->GetHash()};
    const std::set<Txid> all{three[0]->GetHash(), three[1]->GetHash(), three[2]->GetHash()};
    // Selection goes by the set of transaction ids; the null pointer takes the place of a bloom
    // filter.
    seeds["merkle_proof"] = {Prefixed(0, Encode(FilteredBlock{block, nullptr, &second})),
                             Prefixed(0, Encode(FilteredBlock{wider, nullptr, &all})),
                             Seed{1, 0, 1}, Seed{1, 0x03, 0xe8, 0x5a, 0xff, 0x00, 0x81}};
    seeds["peerman"] = PeerMessagesSeeds();
    seeds["rawhttp"] = RawHttpSeeds();
    return seeds;
}
