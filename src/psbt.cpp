/*
 * Reads and writes partially signed transactions in their binary key-value form and carries out
 * the work done on them: merging, signing, finalizing and extracting. Parsing walks the global
 * map, then one map per input and one per output; a malformed record ends in Fail, and
 * ParsePSBTBytes turns exceptions into an error text. Signing exports an input's record into a
 * SignatureData, lets ProduceInputSignature add to it and imports the outcome. The inputs and
 * outputs vectors run parallel to tx->vin and tx->vout, and much of the code indexes one with a
 * position from the other.
 */
#include <psbt.h>

#include <crypto/common.h>
#include <hash.h>
#include <script/sigcheck.h>
#include <serialize.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <exception>

// The binary form: readers and writers of the three kinds of map.

bool KeyOriginOrder::operator()(const KeyOrigin& a, const KeyOrigin& b) const
{
    // Path length decides before path content, so the path {9} sorts before {0, 1} under the same
    // fingerprint.
    if (a.fingerprint != b.fingerprint) return a.fingerprint < b.fingerprint;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
}

bool ExtPubKeyOrder::operator()(const CExtPubKey& a, const CExtPubKey& b) const
{
    // Only the key and the chain code count. Two extended keys that differ in some other field are
    // equal here, and the global map refuses the second as a duplicate.
    if (a.pubkey != b.pubkey) return a.pubkey < b.pubkey;
    return a.chaincode < b.chaincode;
}

namespace {

[[noreturn]] void Fail(const char* message)
{
    ser_detail::Fail(message);
}

PSBTBytes ReadBytes(SpanReader& s)
{
    PSBTBytes bytes;
    UnserializeByteVector(s, bytes);
    return bytes;
}

/** A value that must occupy exactly its stated length: read runs on the stream itself. */
template <typename F>
void ReadSized(SpanReader& s, F read)
{
    // The length is checked after the fact: read is not confined to the stated bytes, but
    // consuming more or fewer of them fails. A four-byte integer stated as five bytes consumes
    // four and is refused.
    const uint64_t stated = ReadCompactSize(s);
    const size_t before = s.size();
    read(s);
    if (before - s.size() != stated) Fail("Size of value was not the stated size");
}

KeyOrigin ReadKeyOrigin(SpanReader& s, uint64_t length)
{
    // The length covers the four-byte fingerprint and four bytes per step: 12 means two steps, 4
    // means an empty path, and 0 is refused because the fingerprint is mandatory.
    if (length == 0 || length % 4 != 0) Fail("Invalid length for HD key path");
    KeyOrigin origin;
    s >> origin.fingerprint;
    // Starts at 4 because the fingerprint has used the first four bytes. The path grows only as
    // steps arrive, so a huge stated length reserves nothing up front.
    for (uint64_t i = 4; i < length; i += 4) {
        uint32_t step;
        s >> step;
        origin.path.push_back(step);
    }
    return origin;
}

KeyOrigin ReadKeyOriginValue(SpanReader& s)
{
    return ReadKeyOrigin(s, ReadCompactSize(s));
}

bool FullyValid(const CPubKey& key)
{
    // Admits compressed and uncompressed keys alike, unlike ValidMuSig2Key, which takes compressed
    // ones only.
    return key.IsValid() && key.CheckOnCurve();
}

void ReadBip32DerivationRecord(std::span<const unsigned char> key, SpanReader& s, std::map<CPubKey, KeyOrigin>& derivs)
{
    // This reader gets the whole key with its type byte, hence the one added to both sizes and the
    // subspan(1) below.
    if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
        Fail("Size of key was not the expected size for the type BIP32 keypath");
    }
    const CPubKey pubkey{key.subspan(1)};
    if (!FullyValid(pubkey)) Fail("Invalid pubkey");
    // This lookup is the only guard against repeats for derivation records, since their callers do
    // not consult SeenKeys.
    if (derivs.contains(pubkey)) Fail("Duplicate Key, pubkey derivation path already provided");
    derivs.emplace(pubkey, ReadKeyOriginValue(s));
}

/** A bounded count, then that many 32-byte hashes; repeats collapse. The set grows only as hashes arrive. */
std::set<uint256> ReadLeafHashSet(SpanReader& s, uint64_t& count)
{
    count = ReadCompactSize(s);
    std::set<uint256> hashes;
    for (uint64_t i = 0; i < count; ++i) {
        uint256 hash;
        s >> hash;
        hashes.insert(hash);
    }
    return hashes;
}

void ReadTaprootBip32Record(std::span<const unsigned char> key, SpanReader& s, PSBTTaprootDerivs& derivs,
                            const char* bad_key, const char* bad_length)
{
    // Like the plain derivation reader, this one is given the whole key: one type byte and 32 key
    // bytes.
    if (key.size() != XOnlyPubKey::SIZE + 1) Fail(bad_key);
    const XOnlyPubKey xonly{key.subspan(1)};
    const uint64_t length = ReadCompactSize(s);
    uint64_t count;
    std::set<uint256> hashes = ReadLeafHashSet(s, count);
    // Uses the count as read, not the size of the set, because a repeated hash still took its 32
    // bytes. A count of 2 takes 1 + 64 = 65 bytes, so a stated length of 73 leaves 8 for the
    // origin: the fingerprint and one step.
    const uint64_t set_bytes = GetSizeOfCompactSize(count) + count * 32;
    if (length < set_bytes) Fail(bad_length);
    // A remainder of zero is refused inside ReadKeyOrigin. The emplace would silently keep an
    // earlier entry, so callers reject repeated keys beforehand.
    derivs.emplace(xonly, std::make_pair(std::move(hashes), ReadKeyOrigin(s, length - set_bytes)));
}

/** A 33-byte compressed key on the curve, as MuSig2 records demand. */
bool ValidMuSig2Key(const CPubKey& key)
{
    return key.IsCompressed() && key.CheckOnCurve();
}

// The error texts that differ between input and output maps, so that one reader can serve both.
struct MuSig2Messages {
    const char* aggregate;
    const char* participant;
    const char* size;
};
constexpr MuSig2Messages INPUT_MUSIG2{"Input musig2 aggregate pubkey is invalid", "Input musig2 participant pubkey is invalid",
                                      "Input musig2 participants pubkeys value size is not a multiple of 33"};
constexpr MuSig2Messages OUTPUT_MUSIG2{"Output musig2 aggregate pubkey is invalid", "Output musig2 participant pubkey is invalid",
                                       "Output musig2 participants pubkeys value size is not a multiple of 33"};

void ReadMuSig2ParticipantsRecord(std::span<const unsigned char> key_data, SpanReader& s, PSBTMuSig2Participants& map,
                                  const MuSig2Messages& messages)
{
    // Here the key comes without its type byte, and the caller has already checked that 33 bytes
    // are left.
    const CPubKey aggregate{key_data};
    if (!ValidMuSig2Key(aggregate)) Fail(messages.aggregate);
    const PSBTBytes value = ReadBytes(s);
    std::vector<CPubKey> participants;
    std::span<const unsigned char> rest{value};
    // Cuts the value into 33-byte keys and keeps their order. A value of 66 bytes gives two
    // participants; 70 bytes give two and leave 4 over, which fails below. An invalid key is
    // reported before a wrong total size, and an empty value gives an empty list.
    while (rest.size() >= CPubKey::COMPRESSED_SIZE) {
        const CPubKey part{rest.first(CPubKey::COMPRESSED_SIZE)};
        if (!ValidMuSig2Key(part)) Fail(messages.participant);
        participants.push_back(part);
        rest = rest.subspan(CPubKey::COMPRESSED_SIZE);
    }
    if (!rest.empty()) Fail(messages.size);
    map.emplace(aggregate, std::move(participants));
}

/** Participant key, aggregate key and, when 32 bytes remain, the leaf hash
 *  (zero otherwise). The aggregate key is checked first. */
void ReadMuSig2KeyParts(std::span<const unsigned char> key_data, CPubKey& participant, CPubKey& aggregate, uint256& leaf_hash)
{
    // The callers have checked for a whole key of 67 or 99 bytes, so 66 or 98 remain here. With
    // fewer, taking these spans would be undefined behaviour.
    participant = CPubKey{key_data.first(CPubKey::COMPRESSED_SIZE)};
    aggregate = CPubKey{key_data.subspan(CPubKey::COMPRESSED_SIZE, CPubKey::COMPRESSED_SIZE)};
    if (!ValidMuSig2Key(aggregate)) Fail("musig2 aggregate pubkey is invalid");
    if (!ValidMuSig2Key(participant)) Fail("musig2 participant pubkey is invalid");
    const auto rest = key_data.subspan(2 * CPubKey::COMPRESSED_SIZE);
    // A null leaf hash stands for a key without one; WriteMuSig2PerParticipant relies on the same
    // convention and leaves it out again.
    leaf_hash = rest.size() == 32 ? uint256{rest} : uint256{};
}

/** A record key read from a map: the whole key, its type and the data after the type. */
struct RecordKey {
    // The data member is a view into this buffer. Reading the next key into the same record
    // invalidates it, and a copy of the record would still point into the original's buffer, so
    // anything to be kept must be copied out first.
    PSBTBytes bytes;
    uint64_t type{0};
    std::span<const unsigned char> data;
};

/** Reads the next key; false at the separator. */
bool ReadRecordKey(SpanReader& s, RecordKey& key, const char* missing_separator)
{
    // Every map must end with a separator, so running out of bytes where a key is due is an error
    // and not an end.
    if (s.empty()) Fail(missing_separator);
    key.bytes = ReadBytes(s);
    // The separator is read as a key of length zero.
    if (key.bytes.empty()) return false;
    SpanReader key_reader{std::span<const unsigned char>{key.bytes}};
    key.type = ReadCompactSize(key_reader);
    // What the key reader has not consumed is the data. A 34-byte key with a one-byte type leaves
    // 33 bytes here; a type whose compact size is longer leaves fewer.
    key.data = std::span<const unsigned char>{key.bytes}.last(key_reader.size());
    return true;
}

/** Whole keys already read in one map, for the types that refuse a repeat. */
class SeenKeys
{
    // One instance serves one map. The same key may appear again in the map of another input or
    // output.
    std::set<PSBTBytes> m_keys;

public:
    void Check(const RecordKey& key, const char* duplicate)
    {
        // Compares the whole key, so records of one type with different key data do not collide.
        if (!m_keys.insert(key.bytes).second) Fail(duplicate);
    }
    /** For the types whose key is the type alone. */
    void CheckOneByte(const RecordKey& key, const char* duplicate, const char* too_long)
    {
        // The repeat is tested first, so a key that is both repeated and too long is reported as a
        // duplicate.
        Check(key, duplicate);
        if (key.bytes.size() != 1) Fail(too_long);
    }
};

void ReadProprietary(const RecordKey& key, SpanReader& s, std::set<PSBTProprietaryRecord>& records)
{
    PSBTProprietaryRecord record;
    // The whole key is stored beside its parsed parts, because the writer puts out these bytes as
    // they came. Whatever follows the subtype is not split off and lives on only here.
    record.key = key.bytes;
    SpanReader key_reader{key.data};
    record.identifier = ReadBytes(key_reader);
    record.subtype = ReadCompactSize(key_reader);
    record.value = ReadBytes(s);
    if (!records.insert(std::move(record)).second) Fail("Duplicate Key, proprietary key already found");
}

void ReadUnknown(const RecordKey& key, SpanReader& s, PSBTUnknownMap& unknown)
{
    // Records of unrecognized types are kept rather than refused, so they survive reading and
    // writing.
    if (unknown.contains(key.bytes)) Fail("Duplicate Key, key for unknown value already provided");
    unknown.emplace(key.bytes, ReadBytes(s));
}

template <typename Hash>
void ReadPreimage(std::map<Hash, PSBTBytes>& map, const Hash& hash, SpanReader& s, const char* duplicate)
{
    // Tested before the value is read, so a repeated hash fails whatever its second preimage is.
    if (map.contains(hash)) Fail(duplicate);
    map.emplace(hash, ReadBytes(s));
}

XOnlyPubKey ReadSizedXOnlyKey(SpanReader& s)
{
    // The uint256 serves only as a 32-byte container; ReadSized refuses any other stated length.
    uint256 bytes;
    ReadSized(s, [&](SpanReader& r) { r >> bytes; });
    return XOnlyPubKey{bytes};
}

CScript ReadScript(SpanReader& s)
{
    const PSBTBytes bytes = ReadBytes(s);
    return CScript(bytes.begin(), bytes.end());
}

void ReadTaprootTree(SpanReader& s, std::vector<PSBTTaprootLeaf>& tree)
{
    const PSBTBytes value = ReadBytes(s);
    if (value.empty()) Fail("Output Taproot tree must not be empty");
    // The value is a run of leaves with no count: depth byte, version byte and length-prefixed
    // script, until the bytes run out.
    SpanReader leaves{std::span<const unsigned char>{value}};
    // Completeness is judged from the depths alone: tracking every leaf's
    // merkle branch would cost gigabytes on a tree of millions of leaves.
    std::vector<int> depths;
    while (!leaves.empty()) {
        uint8_t depth, version;
        leaves >> depth >> version;
        PSBTBytes script = ReadBytes(leaves);
        // Checked after the leaf's script has been read, so a truncated script is reported before
        // a bad depth.
        if (depth > TAPROOT_CONTROL_MAX_NODE_COUNT) Fail("Output Taproot tree has as leaf greater than Taproot maximum depth");
        // Refuses a version with a bit set outside the mask: 0xc0 passes, 0xc1 does not.
        if ((version & ~TAPROOT_LEAF_MASK) != 0) Fail("Output Taproot tree has a leaf with an invalid leaf version");
        depths.push_back(depth);
        tree.emplace_back(depth, version, std::move(script));
    }
    // Depths must describe a full binary tree from left to right: 0 alone, 1,1 or 1,2,2 are
    // complete, a lone 1 is not. The completeness assertion in
    // PSBTOutputRecord::ExportToSignatureData relies on this check.
    if (!TaprootBuilder::ValidDepths(depths)) Fail("Output Taproot tree is malformed");
}

// Writing.

template <typename Stream>
void WriteByteString(Stream& s, std::span<const unsigned char> bytes)
{
    // The counterpart of ReadBytes. An empty string is its zero length alone, with no write of an
    // empty span.
    EmitCompactSize(s, bytes.size());
    if (!bytes.empty()) s.write(std::as_bytes(bytes));
}

/** A key of the type byte followed by the given parts. */
template <typename... Parts>
PSBTBytes MakeKey(uint8_t type, const Parts&... parts)
{
    PSBTBytes key;
    // The trailing 0 gives the fold a value when there are no parts, and the key is then the type
    // byte alone. Two 33-byte keys give 67 bytes, the size the MuSig2 readers expect.
    key.reserve(1 + (std::size(parts) + ... + 0));
    // Written as one raw byte, which equals the compact size the reader expects only for types
    // below 253.
    key.push_back(type);
    (key.insert(key.end(), std::begin(parts), std::end(parts)), ...);
    return key;
}

template <typename Stream>
void WriteRecord(Stream& s, std::span<const unsigned char> key, std::span<const unsigned char> value)
{
    WriteByteString(s, key);
    WriteByteString(s, value);
}

/** The bytes of one serialized object. */
template <typename T>
PSBTBytes SerializeToBytes(const T& obj)
{
    PSBTBytes bytes;
    // Record values carry their length in front, so an object is first serialized into a buffer
    // whose size can then be written.
    ByteVectorWriter writer{bytes, 0};
    writer << obj;
    return bytes;
}

void AppendKeyOrigin(PSBTBytes& out, const KeyOrigin& origin)
{
    out.insert(out.end(), origin.fingerprint.begin(), origin.fingerprint.end());
    // Steps go out as four little-endian bytes, the form ReadKeyOrigin reads back. No length is
    // added here, because in a taproot derivation the origin shares its value with the leaf
    // hashes.
    for (uint32_t step : origin.path) {
        unsigned char le[4];
        WriteLE32(le, step);
        out.insert(out.end(), le, le + 4);
    }
}

/** The origin as a record value: its length, then the fingerprint and the steps. */
template <typename Stream>
void WriteKeyOriginValue(Stream& s, const KeyOrigin& origin)
{
    PSBTBytes value;
    AppendKeyOrigin(value, origin);
    WriteByteString(s, value);
}

template <typename Stream>
void WriteBip32DerivationRecords(Stream& s, const std::map<CPubKey, KeyOrigin>& derivs, uint8_t type)
{
    for (const auto& [pubkey, origin] : derivs) {
        // An invalid key stops the serialization, so writing a record can fail as well as reading
        // one.
        if (!pubkey.IsValid()) Fail("Invalid CPubKey being serialized");
        WriteByteString(s, MakeKey(type, pubkey));
        WriteKeyOriginValue(s, origin);
    }
}

template <typename Stream>
void WriteTaprootBip32Records(Stream& s, const PSBTTaprootDerivs& derivs, uint8_t type)
{
    for (const auto& [xonly, entry] : derivs) {
        const auto& [hashes, origin] = entry;
        PSBTBytes value;
        ByteVectorWriter writer{value, 0};
        // The writer is used for the count only. The hashes and the origin are then appended to
        // the vector directly, and the writer must not be used again after that.
        EmitCompactSize(writer, hashes.size());
        for (const uint256& hash : hashes) value.insert(value.end(), hash.begin(), hash.end());
        AppendKeyOrigin(value, origin);
        WriteRecord(s, MakeKey(type, xonly), value);
    }
}

template <typename Stream>
void WriteMuSig2Participants(Stream& s, const PSBTMuSig2Participants& map, uint8_t type)
{
    for (const auto& [aggregate, participants] : map) {
        PSBTBytes value;
        // Participants are joined without a count, in their stored order; the reader recovers the
        // number from the 33-byte size of each key.
        for (const CPubKey& part : participants) value.insert(value.end(), part.begin(), part.end());
        WriteRecord(s, MakeKey(type, aggregate), value);
    }
}

template <typename Stream, typename Value, typename Encode>
void WriteMuSig2PerParticipant(Stream& s, const std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, Value>>& map,
                               uint8_t type, Encode encode)
{
    for (const auto& [agg_leaf, per_part] : map) {
        const auto& [aggregate, leaf_hash] = agg_leaf;
        for (const auto& [part, value] : per_part) {
            // The key has the participant before the aggregate, although the map is ordered by
            // aggregate key and leaf hash first.
            PSBTBytes key = MakeKey(type, part, aggregate);
            // Without a leaf hash the key has 67 bytes, with one 99: the two sizes the input
            // reader accepts.
            if (!leaf_hash.IsNull()) key.insert(key.end(), leaf_hash.begin(), leaf_hash.end());
            WriteRecord(s, key, encode(value));
        }
    }
}

template <typename Stream>
void WriteProprietaryAndUnknown(Stream& s, const std::set<PSBTProprietaryRecord>* proprietary, const PSBTUnknownMap* unknown)
{
    // Either pointer may be null, which lets an output write its proprietary and its unknown
    // records at different places.
    if (proprietary) {
        for (const auto& record : *proprietary) WriteRecord(s, record.key, record.value);
    }
    if (unknown) {
        for (const auto& [key, value] : *unknown) WriteRecord(s, key, value);
    }
}

template <typename Stream>
void WriteSeparator(Stream& s)
{
    s.write(std::as_bytes(std::span{&PSBT_SEPARATOR, 1}));
}

template <typename Map>
void WritePreimages(auto& s, const Map& map, uint8_t type)
{
    for (const auto& [hash, preimage] : map) WriteRecord(s, MakeKey(type, hash), preimage);
}

} // namespace

// Input maps.

void PSBTInputRecord::ReadFrom(SpanReader& s)
{
    // Each record type has its own guard against repeats: SeenKeys for most, a lookup in the
    // target map or set for the others. Values are read straight into the members, so the record
    // should start out empty, and a failure leaves it half filled.
    SeenKeys seen;
    RecordKey key;
    while (ReadRecordKey(s, key, "Separator is missing at the end of an input map")) {
        switch (key.type) {
        case PSBT_IN_NON_WITNESS_UTXO:
            seen.CheckOneByte(key, "Duplicate Key, input non-witness utxo already provided",
                              "Non-witness utxo key is more than one byte type");
            // A witness in the previous transaction is accepted here but does not survive writing,
            // since WriteTo serializes without it. The txid compared with the outpoint does not
            // cover the witness.
            ReadSized(s, [&](SpanReader& r) { r >> TX_WITH_WITNESS(non_witness_utxo); });
            break;
        case PSBT_IN_WITNESS_UTXO:
            seen.CheckOneByte(key, "Duplicate Key, input witness utxo already provided",
                              "Witness utxo key is more than one byte type");
            ReadSized(s, [&](SpanReader& r) { r >> witness_utxo; });
            break;
        case PSBT_IN_PARTIAL_SIG: {
            // One type byte and a key of 33 or 65 bytes; the size is settled before the key is
            // built from the data.
            if (key.bytes.size() != CPubKey::COMPRESSED_SIZE + 1 && key.bytes.size() != CPubKey::SIZE + 1) {
                Fail("Size of key was not the expected size for the type partial signature pubkey");
            }
            const CPubKey pubkey{key.data};
            if (!FullyValid(pubkey)) Fail("Invalid pubkey");
            if (partial_signatures.contains(pubkey.GetID())) {
                Fail("Duplicate Key, input partial signature for pubkey already provided");
            }
            PSBTBytes sig = ReadBytes(s);
            // Checks only the form of the signature and its hash type, not whether it signs
            // anything. Empty bytes need their own test because the encoding check lets them pass,
            // and SignaturesMatchSighash later reads the last byte without looking.
            if (sig.empty() || !ValidateSignatureEncoding(sig, SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_STRICTENC, nullptr)) {
                Fail("Signature is not a valid encoding");
            }
            // Stored under the key's id together with the full key, which WriteTo needs to rebuild
            // the record key.
            partial_signatures.emplace(pubkey.GetID(), std::make_pair(pubkey, std::move(sig)));
            break;
        }
        case PSBT_IN_SIGHASH:
            seen.CheckOneByte(key, "Duplicate Key, input sighash type already provided",
                              "Sighash type key is more than one byte type");
            // The member is optional, so the four bytes go through a local integer.
            ReadSized(s, [&](SpanReader& r) {
                int32_t type;
                r >> type;
                sighash = type;
            });
            break;
        case PSBT_IN_REDEEMSCRIPT:
            seen.CheckOneByte(key, "Duplicate Key, input redeemScript already provided",
                              "Input redeemScript key is more than one byte type");
            redeem_script = ReadScript(s);
            break;
        case PSBT_IN_WITNESSSCRIPT:
            seen.CheckOneByte(key, "Duplicate Key, input witnessScript already provided",
                              "Input witnessScript key is more than one byte type");
            witness_script = ReadScript(s);
            break;
        case PSBT_IN_BIP32_DERIVATION:
            ReadBip32DerivationRecord(key.bytes, s, bip32_derivs);
            break;
        case PSBT_IN_SCRIPTSIG:
            seen.CheckOneByte(key, "Duplicate Key, input final scriptSig already provided",
                              "Final scriptSig key is more than one byte type");
            final_scriptSig = ReadScript(s);
            break;
        case PSBT_IN_SCRIPTWITNESS:
            seen.CheckOneByte(key, "Duplicate Key, input final scriptWitness already provided",
                              "Final scriptWitness key is more than one byte type");
            // The value is itself a serialized stack with its own count and item lengths, and
            // these together must fill the stated size exactly.
            ReadSized(s, [&](SpanReader& r) { r >> final_scriptwitness.stack; });
            break;
        case PSBT_IN_RIPEMD160:
            // One type byte and a 20-byte hash; the 32-byte hashes below make 33 in the same way.
            if (key.bytes.size() != 21) Fail("Size of key was not the expected size for the type ripemd160 preimage");
            ReadPreimage(ripemd160_preimages, Blob160{key.data}, s, "Duplicate Key, input ripemd160 preimage already provided");
            break;
        case PSBT_IN_SHA256:
            if (key.bytes.size() != 33) Fail("Size of key was not the expected size for the type sha256 preimage");
            ReadPreimage(sha256_preimages, uint256{key.data}, s, "Duplicate Key, input sha256 preimage already provided");
            break;
        case PSBT_IN_HASH160:
            if (key.bytes.size() != 21) Fail("Size of key was not the expected size for the type hash160 preimage");
            ReadPreimage(hash160_preimages, Blob160{key.data}, s, "Duplicate Key, input hash160 preimage already provided");
            break;
        case PSBT_IN_HASH256:
            if (key.bytes.size() != 33) Fail("Size of key was not the expected size for the type hash256 preimage");
            ReadPreimage(hash256_preimages, uint256{key.data}, s, "Duplicate Key, input hash256 preimage already provided");
            break;
        case PSBT_IN_TAP_KEY_SIG:
            seen.CheckOneByte(key, "Duplicate Key, input Taproot key signature already provided",
                              "Input Taproot key signature key is more than one byte type");
            taproot_key_path_sig = ReadBytes(s);
            // A Schnorr signature has 64 bytes, or 65 with a hash type byte at the end.
            // SignaturesMatchSighash and HashType tell the two forms apart by this size.
            if (taproot_key_path_sig.size() < 64) Fail("Input Taproot key path signature is shorter than 64 bytes");
            if (taproot_key_path_sig.size() > 65) Fail("Input Taproot key path signature is longer than 65 bytes");
            break;
        case PSBT_IN_TAP_SCRIPT_SIG: {
            seen.Check(key, "Duplicate Key, input Taproot script signature already provided");
            // One type byte, a 32-byte key and a 32-byte leaf hash.
            if (key.bytes.size() != 65) Fail("Input Taproot script signature key is not 65 bytes");
            const XOnlyPubKey xonly{key.data.first(32)};
            const uint256 leaf_hash{key.data.subspan(32)};
            PSBTBytes sig = ReadBytes(s);
            if (sig.size() < 64) Fail("Input Taproot script path signature is shorter than 64 bytes");
            if (sig.size() > 65) Fail("Input Taproot script path signature is longer than 65 bytes");
            taproot_script_path_sigs.emplace(std::make_pair(xonly, leaf_hash), std::move(sig));
            break;
        }
        case PSBT_IN_TAP_LEAF_SCRIPT: {
            seen.Check(key, "Duplicate Key, input Taproot leaf script already provided");
            // The shortest control block has 33 bytes, and the type byte makes 34.
            if (key.bytes.size() < 34) Fail("Taproot leaf script key is not at least 34 bytes");
            // Beyond the type byte and the block's first byte, only whole 32-byte pieces may
            // follow: the internal key and one hash per tree level. A key of 66 bytes has one
            // level, and 50 bytes are refused.
            if ((key.bytes.size() - 2) % 32 != 0) Fail("Input Taproot leaf script key's control block size is not valid");
            PSBTBytes script = ReadBytes(s);
            if (script.empty()) Fail("Input Taproot leaf script must be at least 1 byte");
            // The last byte of the value is the leaf version, not script, and must be removed
            // before the script becomes a map key. The value 51 c0 in hex gives the script 51 with
            // version c0. Several control blocks for the same leaf gather in one set.
            const int leaf_version = script.back();
            script.pop_back();
            taproot_scripts[{std::move(script), leaf_version}].emplace(key.data.begin(), key.data.end());
            break;
        }
        case PSBT_IN_TAP_BIP32_DERIVATION:
            seen.Check(key, "Duplicate Key, input Taproot BIP32 keypath already provided");
            ReadTaprootBip32Record(key.bytes, s, taproot_bip32_derivs, "Input Taproot BIP32 keypath key is not at 33 bytes",
                                   "Input Taproot BIP32 keypath has an invalid length");
            break;
        case PSBT_IN_TAP_INTERNAL_KEY:
            seen.CheckOneByte(key, "Duplicate Key, input Taproot internal key already provided",
                              "Input Taproot internal key key is more than one byte type");
            taproot_internal_key = ReadSizedXOnlyKey(s);
            break;
        case PSBT_IN_TAP_MERKLE_ROOT:
            seen.CheckOneByte(key, "Duplicate Key, input Taproot merkle root already provided",
                              "Input Taproot merkle root key is more than one byte type");
            ReadSized(s, [&](SpanReader& r) { r >> taproot_merkle_root; });
            break;
        case PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS:
            seen.Check(key, "Duplicate Key, input participant pubkeys for an aggregate key already provided");
            // One type byte and the compressed aggregate key. ReadMuSig2ParticipantsRecord counts
            // on this having been checked.
            if (key.bytes.size() != CPubKey::COMPRESSED_SIZE + 1) {
                Fail("Input musig2 participants pubkeys aggregate key is not 34 bytes");
            }
            ReadMuSig2ParticipantsRecord(key.data, s, musig2_participant_pubkeys, INPUT_MUSIG2);
            break;
        case PSBT_IN_MUSIG2_PUB_NONCE: {
            seen.Check(key, "Duplicate Key, input musig2 pubnonce already provided");
            // One type byte and two compressed keys make 67 bytes; a 32-byte leaf hash makes 99.
            if (key.bytes.size() != 67 && key.bytes.size() != 99) {
                Fail("Input musig2 pubnonce key is not expected size of 67 or 99 bytes");
            }
            CPubKey part, aggregate;
            uint256 leaf_hash;
            ReadMuSig2KeyParts(key.data, part, aggregate, leaf_hash);
            PSBTBytes nonce = ReadBytes(s);
            // A public nonce is two compressed points of 33 bytes each.
            if (nonce.size() != 66) Fail("Input musig2 pubnonce value is not 66 bytes");
            // Nonces are grouped by aggregate key and leaf hash, then by participant, the shape
            // MergeMuSig2PerParticipant joins.
            musig2_pubnonces[{aggregate, leaf_hash}].emplace(part, std::move(nonce));
            break;
        }
        case PSBT_IN_MUSIG2_PARTIAL_SIG: {
            seen.Check(key, "Duplicate Key, input musig2 partial sig already provided");
            if (key.bytes.size() != 67 && key.bytes.size() != 99) {
                Fail("Input musig2 partial sig key is not expected size of 67 or 99 bytes");
            }
            CPubKey part, aggregate;
            uint256 leaf_hash;
            ReadMuSig2KeyParts(key.data, part, aggregate, leaf_hash);
            uint256 psig;
            // Unlike the nonce, a partial signature has a fixed-size type, so ReadSized enforces
            // its 32 bytes.
            ReadSized(s, [&](SpanReader& r) { r >> psig; });
            musig2_partial_sigs[{aggregate, leaf_hash}].emplace(part, psig);
            break;
        }
        case PSBT_IN_PROPRIETARY:
            ReadProprietary(key, s, proprietary);
            break;
        default:
            ReadUnknown(key, s, unknown);
            break;
        }
    }
}

template <typename Stream>
void PSBTInputRecord::WriteTo(Stream& s) const
{
    // The key and length of the record need the transaction as bytes first. The witness is dropped
    // here even if the record was read with one.
    if (non_witness_utxo) WriteRecord(s, MakeKey(PSBT_IN_NON_WITNESS_UTXO), SerializeToBytes(TX_NO_WITNESS(*non_witness_utxo)));
    if (!witness_utxo.IsNull()) WriteRecord(s, MakeKey(PSBT_IN_WITNESS_UTXO), SerializeToBytes(witness_utxo));

    // Once a final script exists, the material that led to it is no longer written: signatures,
    // scripts, derivations, preimages and the taproot and MuSig2 fields. The record in memory
    // keeps what it has, so writing and reading back may return less than was held.
    if (final_scriptSig.empty() && final_scriptwitness.IsNull()) {
        for (const auto& [keyid, entry] : partial_signatures) {
            WriteRecord(s, MakeKey(PSBT_IN_PARTIAL_SIG, entry.first), entry.second);
        }
        // The explicit 32-bit type fixes the value at the four bytes that the reader demands.
        if (sighash) WriteRecord(s, MakeKey(PSBT_IN_SIGHASH), SerializeToBytes(int32_t{*sighash}));
        if (!redeem_script.empty()) WriteRecord(s, MakeKey(PSBT_IN_REDEEMSCRIPT), redeem_script);
        if (!witness_script.empty()) WriteRecord(s, MakeKey(PSBT_IN_WITNESSSCRIPT), witness_script);
        WriteBip32DerivationRecords(s, bip32_derivs, PSBT_IN_BIP32_DERIVATION);
        WritePreimages(s, ripemd160_preimages, PSBT_IN_RIPEMD160);
        WritePreimages(s, sha256_preimages, PSBT_IN_SHA256);
        WritePreimages(s, hash160_preimages, PSBT_IN_HASH160);
        WritePreimages(s, hash256_preimages, PSBT_IN_HASH256);
        if (!taproot_key_path_sig.empty()) WriteRecord(s, MakeKey(PSBT_IN_TAP_KEY_SIG), taproot_key_path_sig);
        for (const auto& [key_leaf, sig] : taproot_script_path_sigs) {
            WriteRecord(s, MakeKey(PSBT_IN_TAP_SCRIPT_SIG, key_leaf.first, key_leaf.second), sig);
        }
        for (const auto& [leaf, controls] : taproot_scripts) {
            // Puts the leaf version back at the end of the script, the reverse of what ReadFrom
            // takes apart. The same value is repeated for every control block, because the control
            // block is part of the key.
            PSBTBytes value = leaf.first;
            value.push_back(static_cast<unsigned char>(leaf.second));
            for (const auto& control : controls) WriteRecord(s, MakeKey(PSBT_IN_TAP_LEAF_SCRIPT, control), value);
        }
        WriteTaprootBip32Records(s, taproot_bip32_derivs, PSBT_IN_TAP_BIP32_DERIVATION);
        if (!taproot_internal_key.IsNull()) WriteRecord(s, MakeKey(PSBT_IN_TAP_INTERNAL_KEY), taproot_internal_key);
        if (!taproot_merkle_root.IsNull()) WriteRecord(s, MakeKey(PSBT_IN_TAP_MERKLE_ROOT), taproot_merkle_root);
        WriteMuSig2Participants(s, musig2_participant_pubkeys, PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS);
        WriteMuSig2PerParticipant(s, musig2_pubnonces, PSBT_IN_MUSIG2_PUB_NONCE, [](const PSBTBytes& v) { return v; });
        WriteMuSig2PerParticipant(s, musig2_partial_sigs, PSBT_IN_MUSIG2_PARTIAL_SIG,
                                  [](const uint256& v) { return PSBTBytes(v.begin(), v.end()); });
    }

    // Final scripts are written in addition to the coin records above, which are never held back.
    if (!final_scriptSig.empty()) WriteRecord(s, MakeKey(PSBT_IN_SCRIPTSIG), final_scriptSig);
    if (!final_scriptwitness.IsNull()) {
        WriteRecord(s, MakeKey(PSBT_IN_SCRIPTWITNESS), SerializeToBytes(final_scriptwitness.stack));
    }

    WriteProprietaryAndUnknown(s, &proprietary, &unknown);
    WriteSeparator(s);
}

// Output maps.

void PSBTOutputRecord::ReadFrom(SpanReader& s)
{
    // Works like the input reader, with the smaller set of types an output may have. Leaves are
    // appended to taproot_tree, so here too the record should start out empty.
    SeenKeys seen;
    RecordKey key;
    while (ReadRecordKey(s, key, "Separator is missing at the end of an output map")) {
        switch (key.type) {
        case PSBT_OUT_REDEEMSCRIPT:
            seen.CheckOneByte(key, "Duplicate Key, output redeemScript already provided",
                              "Output redeemScript key is more than one byte type");
            redeem_script = ReadScript(s);
            break;
        case PSBT_OUT_WITNESSSCRIPT:
            seen.CheckOneByte(key, "Duplicate Key, output witnessScript already provided",
                              "Output witnessScript key is more than one byte type");
            witness_script = ReadScript(s);
            break;
        case PSBT_OUT_BIP32_DERIVATION:
            ReadBip32DerivationRecord(key.bytes, s, bip32_derivs);
            break;
        case PSBT_OUT_TAP_INTERNAL_KEY:
            seen.CheckOneByte(key, "Duplicate Key, output Taproot internal key already provided",
                              "Output Taproot internal key key is more than one byte type");
            taproot_internal_key = ReadSizedXOnlyKey(s);
            break;
        case PSBT_OUT_TAP_TREE:
            seen.CheckOneByte(key, "Duplicate Key, output Taproot tree already provided",
                              "Output Taproot tree key is more than one byte type");
            // The tree is validated as a whole before this returns, so a tree read from bytes is
            // complete.
            ReadTaprootTree(s, taproot_tree);
            break;
        case PSBT_OUT_TAP_BIP32_DERIVATION:
            seen.Check(key, "Duplicate Key, output Taproot BIP32 keypath already provided");
            ReadTaprootBip32Record(key.bytes, s, taproot_bip32_derivs, "Output Taproot BIP32 keypath key is not at 33 bytes",
                                   "Output Taproot BIP32 keypath has an invalid length");
            break;
        case PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS:
            seen.Check(key, "Duplicate Key, output participant pubkeys for an aggregate key already provided");
            if (key.bytes.size() != CPubKey::COMPRESSED_SIZE + 1) {
                Fail("Output musig2 participants pubkeys aggregate key is not 34 bytes");
            }
            ReadMuSig2ParticipantsRecord(key.data, s, musig2_participant_pubkeys, OUTPUT_MUSIG2);
            break;
        case PSBT_OUT_PROPRIETARY:
            ReadProprietary(key, s, proprietary);
            break;
        default:
            ReadUnknown(key, s, unknown);
            break;
        }
    }
}

template <typename Stream>
void PSBTOutputRecord::WriteTo(Stream& s) const
{
    if (!redeem_script.empty()) WriteRecord(s, MakeKey(PSBT_OUT_REDEEMSCRIPT), redeem_script);
    if (!witness_script.empty()) WriteRecord(s, MakeKey(PSBT_OUT_WITNESSSCRIPT), witness_script);
    WriteBip32DerivationRecords(s, bip32_derivs, PSBT_OUT_BIP32_DERIVATION);
    // Proprietary records of an output come before its taproot records.
    WriteProprietaryAndUnknown(s, &proprietary, nullptr);
    if (!taproot_internal_key.IsNull()) WriteRecord(s, MakeKey(PSBT_OUT_TAP_INTERNAL_KEY), taproot_internal_key);
    if (!taproot_tree.empty()) {
        PSBTBytes value;
        ByteVectorWriter writer{value, 0};
        // Leaves keep their stored order, since depths alone describe the tree only when read in
        // sequence.
        for (const auto& [depth, version, script] : taproot_tree) {
            writer << depth << version;
            WriteByteString(writer, script);
        }
        WriteRecord(s, MakeKey(PSBT_OUT_TAP_TREE), value);
    }
    WriteTaprootBip32Records(s, taproot_bip32_derivs, PSBT_OUT_TAP_BIP32_DERIVATION);
    WriteMuSig2Participants(s, musig2_participant_pubkeys, PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS);
    WriteProprietaryAndUnknown(s, nullptr, &unknown);
    WriteSeparator(s);
}

// The whole PSBT.

PartiallySignedTransaction::PartiallySignedTransaction(const CMutableTransaction& unsigned_tx)
    : tx{unsigned_tx}, inputs(unsigned_tx.vin.size()), outputs(unsigned_tx.vout.size())
{
}

void PartiallySignedTransaction::ReadFrom(SpanReader& s)
{
    unsigned char magic[5];
    s >> magic;
    // Compared before anything else is read, so bytes of another format fail here and not on some
    // later record.
    if (!std::equal(std::begin(magic), std::end(magic), std::begin(PSBT_MAGIC_BYTES))) Fail("Invalid PSBT magic bytes");

    SeenKeys seen;
    // Needed beside global_xpubs because that map groups keys by origin: the same extended key
    // under two origins would sit in two sets and go unnoticed.
    std::set<CExtPubKey, ExtPubKeyOrder> xpubs_read;
    RecordKey key;
    while (ReadRecordKey(s, key, "Separator is missing at the end of the global map")) {
        switch (key.type) {
        case PSBT_GLOBAL_UNSIGNED_TX: {
            seen.CheckOneByte(key, "Duplicate Key, unsigned tx already provided",
                              "Global unsigned tx key is more than one byte type");
            CMutableTransaction mtx;
            // Reading without witness support matters for a transaction with no inputs: its zero
            // input count could otherwise be taken for the marker of the witness format.
            ReadSized(s, [&](SpanReader& r) { r >> TX_NO_WITNESS(mtx); });
            for (const CTxIn& in : mtx.vin) {
                // Signatures belong in the input maps. With none in the transaction itself, its
                // txid stays the same while signing goes on, and MergeFrom compares by that txid.
                if (!in.scriptSig.empty() || !in.scriptWitness.IsNull()) {
                    Fail("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
                }
            }
            tx = std::move(mtx);
            break;
        }
        case PSBT_GLOBAL_XPUB: {
            // The size must be right before decoding, because DecodeVersionedBytes receives a bare
            // pointer and no length.
            if (key.bytes.size() != BIP32_EXTKEY_WITH_VERSION_SIZE + 1) {
                Fail("Size of key was not the expected size for the type global xpub");
            }
            CExtPubKey xpub;
            xpub.DecodeVersionedBytes(key.data.data());
            if (!FullyValid(xpub.pubkey)) Fail("Invalid pubkey");
            if (!xpubs_read.insert(xpub).second) Fail("Duplicate key, global xpub already provided");
            // Extended keys with an equal origin share one entry of the map, while the file has
            // one record for each key.
            global_xpubs[ReadKeyOriginValue(s)].insert(xpub);
            break;
        }
        case PSBT_GLOBAL_VERSION:
            // The optional member itself marks the repeat, so an object that already has a version
            // would refuse the first version record.
            if (psbt_version) Fail("Duplicate Key, version already provided");
            if (key.bytes.size() != 1) Fail("Global version key is more than one byte type");
            ReadSized(s, [&](SpanReader& r) {
                uint32_t version;
                r >> version;
                psbt_version = version;
            });
            // Tested after the value is stored; a refused version therefore remains in the object,
            // which is unusable after any failure.
            if (*psbt_version > PSBT_HIGHEST_VERSION) Fail("Unsupported version number");
            break;
        case PSBT_GLOBAL_PROPRIETARY:
            ReadProprietary(key, s, proprietary);
            break;
        default:
            ReadUnknown(key, s, unknown);
            break;
        }
    }
    // The number of input and output maps is stated nowhere in the bytes and follows from this
    // transaction, so it must be known before the loops below.
    if (!tx) Fail("No unsigned transaction was provided");

    // Stops at the end of the bytes or when each transaction input has its map, and the comparison
    // after the loop tells the two apart. With two inputs and a single map the sizes are 1 and 2,
    // and parsing fails. Maps are appended, so the vectors must be empty beforehand.
    while (!s.empty() && inputs.size() < tx->vin.size()) {
        PSBTInputRecord& input = inputs.emplace_back();
        input.ReadFrom(s);
        if (input.non_witness_utxo) {
            // The record just appended is the last one, so its position is also that of the
            // transaction input it describes.
            const COutPoint& prevout = tx->vin[inputs.size() - 1].prevout;
            // The outpoint names the previous transaction by its hash, so this ties the supplied
            // amounts and scripts to the coin really spent. The range check that follows allows
            // vout to be indexed with prevout.n.
            if (input.non_witness_utxo->GetHash() != prevout.hash) Fail("Non-witness UTXO does not match outpoint hash");
            if (prevout.n >= input.non_witness_utxo->vout.size()) Fail("Input specifies output index that does not exist");
        }
    }
    if (inputs.size() != tx->vin.size()) Fail("Inputs provided does not match the number of inputs in transaction.");

    while (!s.empty() && outputs.size() < tx->vout.size()) {
        outputs.emplace_back().ReadFrom(s);
    }
    if (outputs.size() != tx->vout.size()) Fail("Outputs provided does not match the number of outputs in transaction.");
}

template <typename Stream>
void PartiallySignedTransaction::WriteTo(Stream& s) const
{
    s.write(std::as_bytes(std::span{PSBT_MAGIC_BYTES}));
    // The transaction goes first in the global map, though the reader accepts it at any position
    // there.
    WriteRecord(s, MakeKey(PSBT_GLOBAL_UNSIGNED_TX), SerializeToBytes(TX_NO_WITNESS(*tx)));
    for (const auto& [origin, xpubs] : global_xpubs) {
        for (const CExtPubKey& xpub : xpubs) {
            unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeVersionedBytes(code);
            // The origin is written again for each extended key that shares it, undoing the
            // grouping of the map.
            WriteByteString(s, MakeKey(PSBT_GLOBAL_XPUB, code));
            WriteKeyOriginValue(s, origin);
        }
    }
    // Version 0 is expressed by leaving the record out, so an explicit zero that was read is not
    // written back.
    if (psbt_version && *psbt_version != 0) WriteRecord(s, MakeKey(PSBT_GLOBAL_VERSION), SerializeToBytes(*psbt_version));
    WriteProprietaryAndUnknown(s, &proprietary, &unknown);
    WriteSeparator(s);
    // No counts are written; the order and number of the maps must match the transaction, or the
    // reader pairs them with the wrong inputs and outputs.
    for (const auto& input : inputs) input.WriteTo(s);
    for (const auto& output : outputs) output.WriteTo(s);
}

// The bodies of these templates live in this file, so each stream type used from elsewhere needs
// its instantiation here, or linking fails.
template void PSBTInputRecord::WriteTo(DataStream&) const;
template void PSBTInputRecord::WriteTo(ByteVectorWriter&) const;
template void PSBTOutputRecord::WriteTo(DataStream&) const;
template void PSBTOutputRecord::WriteTo(ByteVectorWriter&) const;
template void PartiallySignedTransaction::WriteTo(DataStream&) const;
template void PartiallySignedTransaction::WriteTo(ByteVectorWriter&) const;

bool ParsePSBTBytes(PartiallySignedTransaction& psbt, std::span<const std::byte> bytes, std::string& error)
{
    SpanReader reader{bytes};
    try {
        // Fills psbt as it goes. After a false return the object may be partly filled and should
        // be thrown away.
        psbt.ReadFrom(reader);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Bytes after the last expected map are refused. A third output map for a transaction with two
    // outputs ends up here, since the output loop stops after two.
    if (!reader.empty()) {
        error = "extra data after PSBT";
        return false;
    }
    return true;
}

bool ParsePSBTBase64(PartiallySignedTransaction& psbt, std::string_view text, std::string& error)
{
    const auto bytes = Base64Decode(text);
    if (!bytes) {
        error = "invalid base64";
        return false;
    }
    return ParsePSBTBytes(psbt, std::as_bytes(std::span{*bytes}), error);
}

// Operations of the roles.

namespace {

CKeyID XOnlyKeyId(const XOnlyPubKey& key)
{
    // The id is the Hash160 of the 32 x-only bytes, without a prefix byte, so it differs from the
    // id of the same key in compressed form.
    CKeyID id;
    Hash160Hasher().Write(key.data(), key.size()).Finalize(std::span{id.data(), Blob160::WIDTH});
    return id;
}

/** Adds the entries of from whose keys are absent in to. */
template <typename Map>
void AddAbsent(Map& to, const Map& from)
{
    // Insertion never replaces a value: {a:1} joined with {a:2, b:3} gives {a:1, b:3}. Every merge
    // built on this lets the receiving side win.
    to.insert(from.begin(), from.end());
}

/** Per (aggregate key, leaf hash), adds the participants absent in to. */
template <typename Map>
void MergeMuSig2PerParticipant(Map& to, const Map& from)
{
    // Joins one level deeper than AddAbsent would. With a plain insert, a group present on both
    // sides would lose the nonces or signatures that only the other side has.
    for (const auto& [agg_leaf, per_part] : from) AddAbsent(to[agg_leaf], per_part);
}

template <typename Hash>
void ExportPreimages(std::map<PSBTBytes, PSBTBytes>& to, const std::map<Hash, PSBTBytes>& from)
{
    // The hash types are turned into plain bytes, so that maps keyed by 20-byte and by 32-byte
    // hashes export into the same map type.
    for (const auto& [hash, preimage] : from) to.emplace(PSBTBytes(hash.begin(), hash.end()), preimage);
}

void ExportTaprootDerivs(SignatureData& sigdata, const PSBTTaprootDerivs& derivs)
{
    for (const auto& [xonly, entry] : derivs) {
        sigdata.taproot_bip32_derivs.emplace(xonly, entry);
        // The second index allows finding the x-only key when only its id is known.
        sigdata.taproot_pubkeys_by_id.emplace(XOnlyKeyId(xonly), xonly);
    }
}

void ExportBip32Derivs(SignatureData& sigdata, const std::map<CPubKey, KeyOrigin>& derivs)
{
    // The key is stored beside its id because the id cannot be turned back into it;
    // ImportBip32Derivs takes it from there.
    for (const auto& [pubkey, origin] : derivs) sigdata.bip32_derivs.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
}

void ImportBip32Derivs(std::map<CPubKey, KeyOrigin>& derivs, const SignatureData& sigdata)
{
    for (const auto& [keyid, entry] : sigdata.bip32_derivs) derivs.emplace(entry.first, entry.second);
}

void TakeIfEmpty(CScript& to, const CScript& from)
{
    if (to.empty() && !from.empty()) to = from;
}

} // namespace

void PSBTInputRecord::MergeFrom(const PSBTInputRecord& other)
{
    // This record's own values win throughout, and the other record only fills gaps. The result
    // can therefore depend on the order of merging when two records disagree.
    if (!non_witness_utxo) non_witness_utxo = other.non_witness_utxo;
    if (witness_utxo.IsNull() && !other.witness_utxo.IsNull()) witness_utxo = other.witness_utxo;

    AddAbsent(partial_signatures, other.partial_signatures);
    AddAbsent(ripemd160_preimages, other.ripemd160_preimages);
    AddAbsent(sha256_preimages, other.sha256_preimages);
    AddAbsent(hash160_preimages, other.hash160_preimages);
    AddAbsent(hash256_preimages, other.hash256_preimages);
    AddAbsent(bip32_derivs, other.bip32_derivs);
    AddAbsent(unknown, other.unknown);
    AddAbsent(taproot_script_path_sigs, other.taproot_script_path_sigs);
    AddAbsent(taproot_scripts, other.taproot_scripts);
    AddAbsent(taproot_bip32_derivs, other.taproot_bip32_derivs);

    TakeIfEmpty(redeem_script, other.redeem_script);
    TakeIfEmpty(witness_script, other.witness_script);
    TakeIfEmpty(final_scriptSig, other.final_scriptSig);
    if (final_scriptwitness.IsNull()) final_scriptwitness = other.final_scriptwitness;
    if (taproot_key_path_sig.empty()) taproot_key_path_sig = other.taproot_key_path_sig;
    if (taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_merkle_root.IsNull()) taproot_merkle_root = other.taproot_merkle_root;

    AddAbsent(musig2_participant_pubkeys, other.musig2_participant_pubkeys);
    // One signer's nonce can join another signer's under the same aggregate key and leaf, which is
    // how a MuSig2 round collects its parts.
    MergeMuSig2PerParticipant(musig2_pubnonces, other.musig2_pubnonces);
    MergeMuSig2PerParticipant(musig2_partial_sigs, other.musig2_partial_sigs);
}

void PSBTOutputRecord::MergeFrom(const PSBTOutputRecord& other)
{
    AddAbsent(bip32_derivs, other.bip32_derivs);
    AddAbsent(unknown, other.unknown);
    AddAbsent(taproot_bip32_derivs, other.taproot_bip32_derivs);
    TakeIfEmpty(redeem_script, other.redeem_script);
    TakeIfEmpty(witness_script, other.witness_script);
    // A tree is taken over whole or not at all, since leaves of two trees cannot be mixed and
    // still have depths that fit.
    if (taproot_tree.empty()) taproot_tree = other.taproot_tree;
    if (taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    AddAbsent(musig2_participant_pubkeys, other.musig2_participant_pubkeys);
}

void PSBTInputRecord::ExportToSignatureData(SignatureData& sigdata) const
{
    if (!final_scriptSig.empty()) {
        sigdata.script_sig = final_scriptSig;
        // Does not return yet, because an input may have a final witness as well as a final
        // scriptSig.
        sigdata.complete = true;
    }
    if (!final_scriptwitness.IsNull()) {
        sigdata.script_witness = final_scriptwitness;
        sigdata.complete = true;
        return;
    }
    // A finished input needs none of the material below. This also covers a sigdata that was
    // passed in already complete.
    if (sigdata.complete) return;

    AddAbsent(sigdata.partial_signatures, partial_signatures);
    ExportBip32Derivs(sigdata, bip32_derivs);
    AddAbsent(sigdata.taproot_script_path_sigs, taproot_script_path_sigs);
    // An insert per leaf: where sigdata already knows a script with its version, its own control
    // blocks stay.
    AddAbsent(sigdata.taproot_spend.scripts, taproot_scripts);
    ExportTaprootDerivs(sigdata, taproot_bip32_derivs);
    ExportPreimages(sigdata.ripemd160_preimages, ripemd160_preimages);
    ExportPreimages(sigdata.sha256_preimages, sha256_preimages);
    ExportPreimages(sigdata.hash160_preimages, hash160_preimages);
    ExportPreimages(sigdata.hash256_preimages, hash256_preimages);
    AddAbsent(sigdata.musig2_participant_pubkeys, musig2_participant_pubkeys);
    MergeMuSig2PerParticipant(sigdata.musig2_pubnonces, musig2_pubnonces);
    MergeMuSig2PerParticipant(sigdata.musig2_partial_sigs, musig2_partial_sigs);

    // These single values overwrite what sigdata had, while the maps above only add to it.
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    if (!taproot_key_path_sig.empty()) sigdata.taproot_key_path_sig = taproot_key_path_sig;
    if (!taproot_internal_key.IsNull()) sigdata.taproot_spend.internal_key = taproot_internal_key;
    if (!taproot_merkle_root.IsNull()) sigdata.taproot_spend.merkle_root = taproot_merkle_root;
}

void PSBTInputRecord::ImportSignatureData(const SignatureData& sigdata)
{
    // Final scripts replace the signatures, scripts and derivations that produced them. The
    // taproot and MuSig2 fields stay in memory, but WriteTo holds them back once a final script is
    // present.
    if (sigdata.complete) {
        partial_signatures.clear();
        bip32_derivs.clear();
        redeem_script.clear();
        witness_script.clear();
        // The two guards keep an existing final script when the finished data has none of that
        // kind.
        if (!sigdata.script_sig.empty()) final_scriptSig = sigdata.script_sig;
        if (!sigdata.script_witness.IsNull()) final_scriptwitness = sigdata.script_witness;
        return;
    }
    AddAbsent(partial_signatures, sigdata.partial_signatures);
    TakeIfEmpty(redeem_script, sigdata.redeem_script);
    TakeIfEmpty(witness_script, sigdata.witness_script);
    ImportBip32Derivs(bip32_derivs, sigdata);
    // Taproot values overwrite, unlike the scripts above. In SignOnePSBTInput the data was first
    // exported from this same record, so what arrives is the old value or a newer one.
    if (!sigdata.taproot_key_path_sig.empty()) taproot_key_path_sig = sigdata.taproot_key_path_sig;
    AddAbsent(taproot_script_path_sigs, sigdata.taproot_script_path_sigs);
    if (!sigdata.taproot_spend.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend.internal_key;
    if (!sigdata.taproot_spend.merkle_root.IsNull()) taproot_merkle_root = sigdata.taproot_spend.merkle_root;
    AddAbsent(taproot_scripts, sigdata.taproot_spend.scripts);
    AddAbsent(taproot_bip32_derivs, sigdata.taproot_bip32_derivs);
    AddAbsent(musig2_participant_pubkeys, sigdata.musig2_participant_pubkeys);
    MergeMuSig2PerParticipant(musig2_pubnonces, sigdata.musig2_pubnonces);
    MergeMuSig2PerParticipant(musig2_partial_sigs, sigdata.musig2_partial_sigs);
}

void PSBTOutputRecord::ExportToSignatureData(SignatureData& sigdata) const
{
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    ExportBip32Derivs(sigdata, bip32_derivs);
    // The tree alone does not determine the output: spend data needs the internal key too, and a
    // missing or invalid one leaves the tree unexported.
    if (!taproot_tree.empty() && taproot_internal_key.IsFullyValid()) {
        TaprootBuilder builder;
        for (const auto& [depth, version, script] : taproot_tree) builder.AddLeaf(depth, script, version, /*track=*/true);
        // Holds for trees that were read, because ReadTaprootTree refuses incomplete ones. Code
        // that fills taproot_tree by other means must keep the same rule.
        Assert(builder.IsComplete());
        builder.FinalizeWithKey(taproot_internal_key);
        sigdata.taproot_spend.internal_key = taproot_internal_key;
        // Finalizing with the internal key has to come first, as the spend data with its control
        // blocks depends on that key.
        sigdata.taproot_spend.MergeFrom(builder.ToSpendInfo());
    }
    ExportTaprootDerivs(sigdata, taproot_bip32_derivs);
    AddAbsent(sigdata.musig2_participant_pubkeys, musig2_participant_pubkeys);
}

void PSBTOutputRecord::ImportSignatureData(const SignatureData& sigdata)
{
    TakeIfEmpty(redeem_script, sigdata.redeem_script);
    TakeIfEmpty(witness_script, sigdata.witness_script);
    ImportBip32Derivs(bip32_derivs, sigdata);
    if (!sigdata.taproot_spend.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend.internal_key;
    if (sigdata.taproot_builder) {
        auto leaves = sigdata.taproot_builder->ListLeaves();
        // Replaces the stored tree, but an empty list of leaves does not erase one.
        if (!leaves.empty()) taproot_tree = std::move(leaves);
    }
    AddAbsent(taproot_bip32_derivs, sigdata.taproot_bip32_derivs);
    AddAbsent(musig2_participant_pubkeys, sigdata.musig2_participant_pubkeys);
}

bool PartiallySignedTransaction::SpentOutputOf(CTxOut& out, unsigned int input_index) const
{
    const PSBTInputRecord& input = inputs.at(input_index);
    const COutPoint& prevout = tx->vin.at(input_index).prevout;
    if (input.non_witness_utxo) {
        // The range is tested before vout is indexed. A previous transaction that does not fit the
        // outpoint gives false even when a witness_utxo is present; there is no falling back to
        // the weaker source.
        if (prevout.n >= input.non_witness_utxo->vout.size() || input.non_witness_utxo->GetHash() != prevout.hash) return false;
        out = input.non_witness_utxo->vout[prevout.n];
        return true;
    }
    if (input.witness_utxo.IsNull()) return false;
    out = input.witness_utxo;
    return true;
}

bool PartiallySignedTransaction::MergeFrom(const PartiallySignedTransaction& other)
{
    // Equal txids mean equal inputs and outputs, and with them equal vector lengths. Only that
    // allows other's records to be indexed below with this object's positions.
    if (tx->ComputeTxid() != other.tx->ComputeTxid()) return false;
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i].MergeFrom(other.inputs[i]);
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i].MergeFrom(other.outputs[i]);
    // The index operator creates a missing origin, and inserting into a set ignores keys that are
    // already there.
    for (const auto& [origin, xpubs] : other.global_xpubs) global_xpubs[origin].insert(xpubs.begin(), xpubs.end());
    AddAbsent(unknown, other.unknown);
    return true;
}

// Works on the caller's record directly: its signatures are cleared in the caller's object before
// the copy is stored. When the input is already present, nothing is changed.
bool PartiallySignedTransaction::AppendInput(const CTxIn& txin, PSBTInputRecord& record)
{
    if (std::find(tx->vin.begin(), tx->vin.end(), txin) != tx->vin.end()) return false;
    tx->vin.push_back(txin);
    // Every signature commits to the whole transaction, which has changed.
    // A taproot key-path signature left here would be used as it stands and
    // the input could never be finalized; MuSig2 rounds must start again.
    record.partial_signatures.clear();
    record.final_scriptSig.clear();
    record.final_scriptwitness.SetNull();
    record.taproot_key_path_sig.clear();
    record.taproot_script_path_sigs.clear();
    record.musig2_pubnonces.clear();
    record.musig2_partial_sigs.clear();
    // Pushed together with the transaction input above, to keep both vectors in step.
    inputs.push_back(record);
    return true;
}

bool PartiallySignedTransaction::AppendOutput(const CTxOut& txout, const PSBTOutputRecord& record)
{
    // The transaction and the record vector must grow together. This cannot refuse, so the result
    // is always true.
    tx->vout.push_back(txout);
    outputs.push_back(record);
    return true;
}

std::string PSBTRoleText(PSBTRole role)
{
    switch (role) {
    case PSBTRole::CREATOR: return "creator";
    case PSBTRole::UPDATER: return "updater";
    case PSBTRole::SIGNER: return "signer";
    case PSBTRole::FINALIZER: return "finalizer";
    case PSBTRole::EXTRACTOR: return "extractor";
    }
    // Reached only by a value outside the enumeration. There is no default case, which lets the
    // compiler warn about a role added without a text.
    Assert(false);
    return "";
}

bool PSBTInputHasFinalScripts(const PSBTInputRecord& input)
{
    // Presence is enough here; VerifyFinalizedPSBTInput is what runs the scripts.
    return !input.final_scriptSig.empty() || !input.final_scriptwitness.IsNull();
}

size_t CountUnfinalizedInputs(const PartiallySignedTransaction& psbt)
{
    return std::count_if(psbt.inputs.begin(), psbt.inputs.end(),
                         [](const PSBTInputRecord& input) { return !PSBTInputHasFinalScripts(input); });
}

bool MergeAllPSBTs(PartiallySignedTransaction& result, const std::vector<PartiallySignedTransaction>& psbts)
{
    // An empty list is a caller error, since there would be nothing to start from.
    Assert(!psbts.empty());
    result = psbts.front();
    for (size_t i = 1; i < psbts.size(); ++i) {
        // When a later PSBT is for another transaction, result is left with the ones merged so
        // far.
        if (!result.MergeFrom(psbts[i])) return false;
    }
    return true;
}

PrecomputedTransactionData PrecomputeTxDataForPSBT(const PartiallySignedTransaction& psbt)
{
    std::vector<CTxOut> spent;
    for (unsigned int i = 0; i < psbt.tx->vin.size(); ++i) {
        CTxOut out;
        if (!psbt.SpentOutputOf(out, i)) {
            // All or nothing: a list with a gap would pair outputs with the wrong inputs. If the
            // second of three coins is unknown, the first is dropped as well.
            spent.clear();
            break;
        }
        spent.push_back(std::move(out));
    }
    PrecomputedTransactionData txdata;
    // Forced because the unsigned inputs carry no witness yet, and without one the preparation
    // would see no need for the witness digests.
    txdata.Prepare(*psbt.tx, std::move(spent), /*force=*/true);
    return txdata;
}

bool VerifyFinalizedPSBTInput(const PartiallySignedTransaction& psbt, unsigned int input_index,
                              const PrecomputedTransactionData* txdata)
{
    // An index out of range is a caller error; an unknown coin is an ordinary false.
    Assert(input_index < psbt.inputs.size());
    CTxOut utxo;
    if (!psbt.SpentOutputOf(utxo, input_index)) return false;
    const PSBTInputRecord& input = psbt.inputs[input_index];
    // With RETURN_FALSE, digest data missing from txdata makes the signature check fail instead of
    // stopping the program, so txdata may lack the spent outputs.
    const MutableTransactionSignatureChecker checker(&*psbt.tx, input_index, utxo.nValue, txdata,
                                                     MissingDataBehavior::RETURN_FALSE);
    return VerifyInputScript(input.final_scriptSig, utxo.scriptPubKey, &input.final_scriptwitness, STANDARD_SCRIPT_CHECKS,
                             checker);
}

namespace {

bool SingleWithoutOutput(int sighash, const CMutableTransaction& tx, unsigned int input_index)
{
    // With one output, input 1 signed with a single-type hash has no partner and gives true, while
    // input 0 has one.
    return IsSingleHashType(sighash) && input_index >= tx.vout.size();
}

/** Takes note of every signature a script run hands to its checks. Every
 *  non-empty one passes, so that the run takes the path of a good spend. */
class SignatureReader : public BaseSignatureChecker
{
public:
    // Keeps a reference, so the vector must outlive the reader. The reference is also what lets
    // the const check methods append to it.
    explicit SignatureReader(std::vector<PSBTInputSignature>& found) : m_found{found} {}

    bool CheckEcdsaSignature(std::span<const unsigned char> sig, std::span<const unsigned char> /*pubkey*/,
                             const CScript& /*script_code*/, SigVersion /*sigversion*/) const override
    {
        return Note(sig, /*schnorr=*/false);
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> /*pubkey*/,
                               SigVersion /*sigversion*/, ScriptExecutionContext& /*execdata*/,
                               ScriptError_t* serror) const override
    {
        if (Note(sig, /*schnorr=*/true)) return true;
        if (serror) *serror = SERR_SCHNORR_SIG;
        return false;
    }
    // Time locks pass as well, because they depend on the transaction and would otherwise cut the
    // run short before its signatures.
    bool CheckLockTime(const ScriptNum& /*lock_time*/) const override { return true; }
    bool CheckSequence(const ScriptNum& /*sequence*/) const override { return true; }

private:
    bool Note(std::span<const unsigned char> sig, bool schnorr) const
    {
        // An empty signature is how a script is told that a check should fail, so it must not pass
        // here and is not noted.
        if (sig.empty()) return false;
        m_found.push_back({schnorr, {sig.begin(), sig.end()}});
        return true;
    }
    std::vector<PSBTInputSignature>& m_found;
};

// Consensus rules only: a signature of a hash type policy refuses must still
// be found.
constexpr script_verify_flags SIGNATURE_READING_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY |
                                                      SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
                                                      SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_WITNESS |
                                                      SCRIPT_VERIFY_TAPROOT};

/** The signatures of final scripts as their spent script uses them; false
 *  when they do not run to success even with every signature passing. */
bool ReadFinalSignatures(const PartiallySignedTransaction& psbt, unsigned int input_index,
                         std::vector<PSBTInputSignature>& found)
{
    CTxOut utxo;
    if (!psbt.SpentOutputOf(utxo, input_index)) return false;
    const PSBTInputRecord& input{psbt.inputs[input_index]};
    // Signatures are gathered apart first. A run that notes two and then fails adds nothing to
    // found, and the caller's search by form does not count them twice.
    std::vector<PSBTInputSignature> read;
    const SignatureReader reader{read};
    if (!VerifyInputScript(input.final_scriptSig, utxo.scriptPubKey, &input.final_scriptwitness,
                           SIGNATURE_READING_FLAGS, reader)) {
        return false;
    }
    found.insert(found.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
}

/** Whether item has the form of an ECDSA (DER) signature, or the size of a
 *  Schnorr signature with a hash type byte. */
std::optional<PSBTInputSignature> SignatureByForm(std::span<const uint8_t> item)
{
    // A DER signature starts with 0x30 and a length that leaves out these two bytes and the hash
    // type at the end, hence the 3. With 71 bytes in all, the second byte must be 68.
    const bool der{item.size() >= 9 && item.size() <= 73 && item[0] == 0x30 && item[1] == item.size() - 3};
    if (der) return PSBTInputSignature{false, {item.begin(), item.end()}};
    // Tested after the DER form, so a 65-byte item that fits both counts as ECDSA. A 64-byte item
    // has no hash type byte and yields nothing.
    if (item.size() == 65) return PSBTInputSignature{true, {item.begin(), item.end()}};
    return std::nullopt;
}

/** Whether the signatures already in the record were made with sighash. */
bool SignaturesMatchSighash(const PSBTInputRecord& input, int sighash)
{
    // The default type is expressed by a 64-byte signature with no type byte, so size alone
    // decides. Only taproot signatures are looked at in this case.
    if (sighash == SIGHASH_DEFAULT) {
        if (!input.taproot_key_path_sig.empty() && input.taproot_key_path_sig.size() != 64) return false;
        return std::all_of(input.taproot_script_path_sigs.begin(), input.taproot_script_path_sigs.end(),
                           [](const auto& entry) { return entry.second.size() == 64; });
    }
    // A byte compared with the whole type: a type above 255 never matches.
    const auto carries = [sighash](const PSBTBytes& sig, size_t size) { return sig.size() == size && sig.back() == sighash; };
    // An explicit type needs the 65th byte. A 64-byte signature, which means the default type,
    // does not match any other type.
    if (!input.taproot_key_path_sig.empty() && !carries(input.taproot_key_path_sig, 65)) return false;
    for (const auto& [key_leaf, sig] : input.taproot_script_path_sigs) {
        if (!carries(sig, 65)) return false;
    }
    for (const auto& [keyid, entry] : input.partial_signatures) {
        // Reading the last byte requires a non-empty signature, which the parser ensures for
        // records it reads.
        if (entry.second.back() != sighash) return false;
    }
    return true;
}

} // namespace

int PSBTInputSignature::HashType() const
{
    // A real type byte lies between 0 and 255, so -1 cannot be mistaken for one.
    if (bytes.empty()) return -1;
    if (schnorr && bytes.size() == 64) return SIGHASH_DEFAULT;
    return bytes.back();
}

std::vector<PSBTInputSignature> InputSignatures(const PartiallySignedTransaction& psbt, unsigned int input_index)
{
    const PSBTInputRecord& input{psbt.inputs.at(input_index)};
    std::vector<PSBTInputSignature> found;
    for (const auto& [keyid, entry] : input.partial_signatures) found.push_back({false, entry.second});
    if (!input.taproot_key_path_sig.empty()) found.push_back({true, input.taproot_key_path_sig});
    for (const auto& [key_leaf, sig] : input.taproot_script_path_sigs) found.push_back({true, sig});
    // For an input without final scripts the signatures in the record are the full answer. For a
    // finished one, running the scripts appends theirs to found, and only when that run fails does
    // the search below go through the items.
    if (!PSBTInputHasFinalScripts(input) || ReadFinalSignatures(psbt, input_index, found)) return found;

    // Scripts that cannot spend, or whose coin is unknown: whatever has the
    // form of a signature counts as one.
    for (const auto& item : input.final_scriptwitness.stack) {
        if (auto sig{SignatureByForm(item)}) found.push_back(std::move(*sig));
    }
    CScript::const_iterator pc{input.final_scriptSig.begin()};
    opcodetype opcode;
    std::vector<uint8_t> push;
    // The witness has been searched as a list of items, while scriptSig must be decoded to get at
    // the data it pushes. Decoding stops at the end of the script or at an operation that cannot
    // be read.
    while (input.final_scriptSig.NextOp(pc, opcode, &push)) {
        if (auto sig{SignatureByForm(push)}) found.push_back(std::move(*sig));
    }
    return found;
}

bool SignsSingleWithoutOutput(const PartiallySignedTransaction& psbt, unsigned int input_index)
{
    const PSBTInputRecord& input{psbt.inputs.at(input_index)};
    // An output at the same position settles the question without looking at signatures.
    if (input_index < psbt.tx->vout.size()) return false;
    // The requested type counts even before any signature was made with it.
    if (input.sighash && SingleWithoutOutput(*input.sighash, *psbt.tx, input_index)) return true;
    const std::vector<PSBTInputSignature> sigs{InputSignatures(psbt, input_index)};
    return std::any_of(sigs.begin(), sigs.end(), [](const PSBTInputSignature& sig) {
        // The size is tested first, so an empty entry is never asked for its type.
        return !sig.bytes.empty() && IsSingleHashType(sig.HashType());
    });
}

int AskedSighashOfKind(bool taproot, std::optional<int> sighash)
{
    // An explicit request wins over the kind's default, also when it is zero, because the optional
    // tells absent from zero.
    return sighash.value_or(taproot ? SIGHASH_DEFAULT : SIGHASH_ALL);
}

common::PSBTError WriteSighashIntoInput(PartiallySignedTransaction& psbt, unsigned int input_index, bool taproot, int type)
{
    PSBTInputRecord& input = psbt.inputs.at(input_index);
    // A type already recorded is binding, and asking for another is refused rather than
    // overwriting it. No request does not mean no conflict: SignOnePSBTInput passes the default of
    // the kind.
    if (input.sighash && *input.sighash != type) return common::PSBTError::SIGHASH_NOT_MATCHING;
    // Such a signature commits to no output (a legacy one to a constant
    // digest): whoever holds it could spend the key's other coins with it.
    if (SingleWithoutOutput(type, *psbt.tx, input_index)) return common::PSBTError::NEEDS_MORE_DATA;
    // Checked before the record is written: a refused input keeps the record it had.
    if (!SignaturesMatchSighash(input, type)) return common::PSBTError::SIGHASH_NOT_MATCHING;
    // Stores only a type that the kind does not imply. For taproot that leaves out SIGHASH_DEFAULT
    // but records SIGHASH_ALL; for other scripts neither of the two is recorded.
    if (taproot ? type != SIGHASH_DEFAULT : (type != SIGHASH_DEFAULT && type != SIGHASH_ALL)) input.sighash = type;
    return common::PSBTError::NO_ERRORS;
}

common::PSBTError SignOnePSBTInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, unsigned int input_index,
                                   const PrecomputedTransactionData* txdata, std::optional<int> sighash,
                                   SignatureData* out_sigdata, bool finalize)
{
    PSBTInputRecord& input = psbt.inputs.at(input_index);
    const CMutableTransaction& tx = *psbt.tx;
    // An input that is finished and verifies is left as it is, and out_sigdata is not filled in
    // that case.
    if (VerifyFinalizedPSBTInput(psbt, input_index, txdata)) return common::PSBTError::NO_ERRORS;

    SignatureData sigdata;
    // Starts from what the record already holds, so signatures collected earlier count towards
    // completion.
    input.ExportToSignatureData(sigdata);

    CTxOut utxo;
    bool require_witness = false;
    if (input.non_witness_utxo) {
        const COutPoint& prevout = tx.vin[input_index].prevout;
        // Repeats the checks of SpentOutputOf, because the branches here also need to know which
        // source the coin came from.
        if (prevout.n >= input.non_witness_utxo->vout.size() || input.non_witness_utxo->GetHash() != prevout.hash) {
            return common::PSBTError::INPUTS_MISSING_OR_SPENT;
        }
        utxo = input.non_witness_utxo->vout[prevout.n];
    } else if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        // Without the previous transaction only a witness signature commits to the amount.
        require_witness = true;
    } else {
        return common::PSBTError::INPUTS_MISSING_OR_SPENT;
    }

    // Without an explicit request the type follows from the spent script, so it can be chosen only
    // now that the coin is known.
    const int type = AskedSighashOfKind(utxo.scriptPubKey.IsP2TR(), sighash);
    if (const common::PSBTError res{WriteSighashIntoInput(psbt, input_index, utxo.scriptPubKey.IsP2TR(), type)};
        res != common::PSBTError::NO_ERRORS) {
        return res;
    }

    // Reset so that the flag afterwards tells what this run did.
    sigdata.uses_witness = false;
    bool complete;
    // Without txdata no real signature is attempted and PLACEHOLDER_SIG_CREATOR stands in. The
    // outcome is still imported into the record below, exactly like that of a real run.
    if (txdata) {
        const MutableTransactionSignatureCreator creator(tx, input_index, utxo.nValue, txdata, type);
        complete = ProduceInputSignature(provider, creator, utxo.scriptPubKey, sigdata);
    } else {
        complete = ProduceInputSignature(provider, PLACEHOLDER_SIG_CREATOR, utxo.scriptPubKey, sigdata);
    }
    // Returns before the import, so signatures made for a coin known only by witness_utxo are
    // dropped when they turn out not to be witness signatures.
    if (require_witness && !sigdata.uses_witness) return common::PSBTError::NEEDS_MORE_DATA;
    // Makes the import store partial signatures instead of final scripts. The local variable keeps
    // the real outcome, so the result still says whether the signatures suffice.
    if (!finalize) sigdata.complete = false;

    input.ImportSignatureData(sigdata);
    // Records the coin also when it came from the full previous transaction, which is what
    // DropRedundantNonWitnessUtxos later needs to drop that transaction.
    if (sigdata.uses_witness) input.witness_utxo = utxo;
    if (out_sigdata) {
        // Only the lists of missing items are handed out, not the signatures.
        out_sigdata->missing_pubkeys = sigdata.missing_pubkeys;
        out_sigdata->missing_signatures = sigdata.missing_signatures;
        out_sigdata->missing_redeemscript = sigdata.missing_redeemscript;
        out_sigdata->missing_witnessscript = sigdata.missing_witnessscript;
    }
    return complete ? common::PSBTError::NO_ERRORS : common::PSBTError::NEEDS_MORE_DATA;
}

void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, unsigned int output_index)
{
    Assert(psbt.tx);
    const CTxOut& out = psbt.tx->vout.at(output_index);
    PSBTOutputRecord& record = psbt.outputs.at(output_index);
    SignatureData sigdata;
    // Exporting first gives the provider run the scripts and keys already recorded, and the import
    // afterwards stores what it added.
    record.ExportToSignatureData(sigdata);
    // Signing only discovers what the provider knows of the script; the result is not wanted.
    const MutableTransactionSignatureCreator creator(*psbt.tx, 0, out.nValue, SIGHASH_ALL);
    ProduceInputSignature(provider, creator, out.scriptPubKey, sigdata);
    record.ImportSignatureData(sigdata);
}

bool FinalizeAllPSBTInputs(PartiallySignedTransaction& psbt)
{
    const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
    bool complete = true;
    for (unsigned int i = 0; i < psbt.tx->vin.size(); ++i) {
        // The &= does not stop at the first failure: with the second of three inputs unsigned, the
        // first and third are still finalized and the result is false. The dummy provider supplies
        // no keys, so only signatures already present can complete an input. Passing the recorded
        // type back avoids a mismatch.
        complete &= SignOnePSBTInput(DUMMY_SIGNING_PROVIDER, psbt, i, &txdata, psbt.inputs[i].sighash, nullptr,
                                     /*finalize=*/true) == common::PSBTError::NO_ERRORS;
    }
    return complete;
}

bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result)
{
    // A false return leaves result alone, but the inputs that could be finalized have been changed
    // in psbt.
    if (!FinalizeAllPSBTInputs(psbt)) return false;
    // The scripts go into a copy, because the transaction inside the PSBT must stay unsigned.
    result = *psbt.tx;
    for (size_t i = 0; i < result.vin.size(); ++i) {
        result.vin[i].scriptSig = psbt.inputs[i].final_scriptSig;
        result.vin[i].scriptWitness = psbt.inputs[i].final_scriptwitness;
    }
    return true;
}

void DropRedundantNonWitnessUtxos(PartiallySignedTransaction& psbt)
{
    // Taproot signatures commit to every spent amount and script, so the
    // previous transactions prove nothing more, unless some input may have
    // been signed without seeing the others (anyone-can-pay).
    std::vector<PSBTInputRecord*> noted;
    for (PSBTInputRecord& input : psbt.inputs) {
        // One input without a recorded coin rules out the removal for all of them.
        if (input.witness_utxo.IsNull()) return;
        int version;
        std::vector<uint8_t> program;
        // Version 0 signatures commit only to the amount of their own input, so the previous
        // transactions must stay for them, as for any output that is not a witness program.
        if (!input.witness_utxo.scriptPubKey.MatchWitnessProgram(version, program) || version == 0) return;
        if (input.sighash && (*input.sighash & SIGHASH_ANYONECANPAY)) return;
        if (input.non_witness_utxo) noted.push_back(&input);
    }
    // Nothing is removed until every input has passed, so an early return above leaves all
    // previous transactions in place. The pointers stay valid because the vector is not resized in
    // between.
    for (PSBTInputRecord* input : noted) input->non_witness_utxo.reset();
}
