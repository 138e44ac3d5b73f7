#ifndef QUENDAL_TEST_UTIL_SIGN_TEMPLATES_H
#define QUENDAL_TEST_UTIL_SIGN_TEMPLATES_H

#include <addresstype.h>
#include <key.h>
#include <script/script_template.h>
#include <script/signingprovider.h>
#include <script/taproot_builder.h>

#include <vector>

namespace test {

/** A fixed key: secret 0x11 00 ... 00 n. */
inline CKey TestKey(unsigned char n, bool compressed = true)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = n;
    secret[0] = 0x11;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

/** k-of-n tapscript multisig: key_0 CHECKSIG (key_i CHECKSIGADD)* k NUMEQUAL. */
inline CScript TapMultiA(int k, const std::vector<XOnlyPubKey>& keys)
{
    CScript s;
    for (size_t i = 0; i < keys.size(); ++i) {
        s << std::vector<uint8_t>(keys[i].begin(), keys[i].end()) << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    }
    s << k << OP_NUMEQUAL;
    return s;
}

/** One output script of every signable template, in the order P2PK (uncompressed),
 *  P2PKH, P2SH multisig, P2WPKH, P2SH-P2WPKH, P2WSH multisig, P2TR key path,
 *  P2TR single-key leaf, P2TR multi_a leaf; provider gets what signing them needs. */
inline std::vector<CScript> EveryTemplateOutput(FlatSigningProvider& provider)
{
    std::vector<CKey> keys;
    for (unsigned char i = 1; i <= 8; ++i) keys.push_back(TestKey(i));
    keys.push_back(TestKey(9, false));
    for (const CKey& k : keys) {
        provider.keys[k.DerivePubKey().GetID()] = k;
        provider.pubkeys[k.DerivePubKey().GetID()] = k.DerivePubKey();
    }
    auto pub = [&](int i) { return keys[i].DerivePubKey(); };
    std::vector<CScript> outputs;

    outputs.push_back(BuildPubKeyScript(pub(8)));
    outputs.push_back(ScriptForDestination(PKHash(pub(0))));
    const CScript ms = BuildMultisigScript(2, {pub(1), pub(2), pub(3)});
    provider.scripts[ScriptIdFromScript(ms)] = ms;
    outputs.push_back(ScriptForDestination(ScriptHash(ms)));
    outputs.push_back(ScriptForDestination(WitnessV0KeyHash(pub(4))));
    const CScript wpkh = ScriptForDestination(WitnessV0KeyHash(pub(5)));
    provider.scripts[ScriptIdFromScript(wpkh)] = wpkh;
    outputs.push_back(ScriptForDestination(ScriptHash(wpkh)));
    const CScript wms = BuildMultisigScript(2, {pub(6), pub(1), pub(2)});
    provider.scripts[ScriptIdFromScript(wms)] = wms;
    outputs.push_back(ScriptForDestination(WitnessV0ScriptHash(wms)));

    TaprootBuilder keypath;
    keypath.FinalizeWithKey(XOnlyPubKey(pub(7)));
    provider.tr_trees[keypath.OutputKey()] = keypath;
    outputs.push_back(ScriptForDestination(WitnessV1Taproot(keypath.OutputKey())));

    // Script paths under an internal key nobody holds: one single-key leaf, one multi_a leaf.
    CKey unknown = TestKey(77);
    const XOnlyPubKey leaf_key{pub(3)};
    const CScript single = CScript() << std::vector<uint8_t>(leaf_key.begin(), leaf_key.end()) << OP_CHECKSIG;
    TaprootBuilder leaf_tree;
    leaf_tree.AddLeaf(0, single, 0xc0).FinalizeWithKey(XOnlyPubKey(unknown.DerivePubKey()));
    provider.tr_trees[leaf_tree.OutputKey()] = leaf_tree;
    outputs.push_back(ScriptForDestination(WitnessV1Taproot(leaf_tree.OutputKey())));
    const CScript multi_a = TapMultiA(2, {XOnlyPubKey(TestKey(60).DerivePubKey()), XOnlyPubKey(pub(1)), XOnlyPubKey(pub(2))});
    TaprootBuilder ma_tree;
    ma_tree.AddLeaf(1, multi_a, 0xc0).AddLeaf(1, CScript() << OP_FALSE, 0xc0).FinalizeWithKey(XOnlyPubKey(unknown.DerivePubKey()));
    provider.tr_trees[ma_tree.OutputKey()] = ma_tree;
    outputs.push_back(ScriptForDestination(WitnessV1Taproot(ma_tree.OutputKey())));
    return outputs;
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_SIGN_TEMPLATES_H
