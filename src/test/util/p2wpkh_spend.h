#ifndef QUENDAL_TEST_UTIL_P2WPKH_SPEND_H
#define QUENDAL_TEST_UTIL_P2WPKH_SPEND_H

#include <hash.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/sighash.h>
#include <test/util/test_signer.h>

#include <cstdint>
#include <vector>

namespace test {

/** A transaction whose inputs each spend a P2WPKH output of one key, every
 *  input signed, with its spent outputs and precomputed data ready for
 *  verification. The transaction never moves, so checks may point at it. */
struct P2wpkhSpend {
    std::vector<CTxOut> spent;
    CTransaction tx;
    PrecomputedTransactionData txdata;

    static constexpr CAmount AMOUNT{100000};

    explicit P2wpkhSpend(unsigned int inputs, unsigned char key_seed = 1) : tx{Build(inputs, key_seed, spent)}
    {
        txdata.Prepare(tx, std::vector<CTxOut>{spent});
    }

private:
    static CTransaction Build(unsigned int inputs, unsigned char key_seed, std::vector<CTxOut>& spent)
    {
        const TestSigner key{key_seed};
        const CPubKey pub{key.PubKey()};
        const std::vector<unsigned char> key_bytes(pub.begin(), pub.end());
        std::vector<unsigned char> h(20);
        Hash160Hasher().Write(key_bytes.data(), key_bytes.size()).Finalize(h);
        const CScript code{CScript() << OP_DUP << OP_HASH160 << h << OP_EQUALVERIFY << OP_CHECKSIG};
        CMutableTransaction mtx;
        mtx.version = 2;
        for (unsigned int i = 0; i < inputs; ++i) {
            uint256 prev;
            prev.data()[0] = static_cast<uint8_t>(i);
            prev.data()[1] = static_cast<uint8_t>(i >> 8);
            prev.data()[2] = static_cast<uint8_t>(i >> 16);
            prev.data()[31] = key_seed;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), i % 3});
            spent.emplace_back(AMOUNT, CScript() << OP_0 << h);
        }
        mtx.vout.emplace_back(AMOUNT * inputs / 2, CScript() << OP_0 << h);
        PrecomputedTransactionData data;
        data.Prepare(mtx, std::vector<CTxOut>{spent});
        for (unsigned int i = 0; i < inputs; ++i) {
            std::vector<unsigned char> sig{key.SignDer(
                ComputeSignatureHash(code, mtx, i, SIGHASH_ALL, AMOUNT, SigVersion::WITNESS_V0, &data))};
            sig.push_back(SIGHASH_ALL);
            mtx.vin[i].scriptWitness.stack = {sig, key_bytes};
        }
        return CTransaction{std::move(mtx)};
    }
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_P2WPKH_SPEND_H
