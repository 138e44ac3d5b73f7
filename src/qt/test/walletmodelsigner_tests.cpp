// Showing a receiving address on an external signer (the scripted test
// signer) through the wallet model, and the warnings when the device fails.
#include <qt/test/walletutil.h>

#include <key_io.h>
#include <qt/walletmodel.h>
#include <univalue/univalue.h>
#include <wallet/walletconstants.h>

#include <QFile>
#include <QMessageBox>
#include <QTest>

#include <array>

// Runs the wallet model's address display against a Python signer script that takes its replies
// from a JSON scenario file. initTestCase starts the node with that script, then serves an
// ordinary wallet's public descriptors as the device's keys, so that the signer wallet can be set
// up from them. Each data row rewrites the scenario with its own displayaddress reply and compares
// the message box seen, if any, with the warning expected. The rows share one node, wallet and
// model.
class WalletModelSignerTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    QString m_scenario;
    //! An address nobody holds the key of.
    QString m_foreign;
    // Scenario members without the outer braces, so that a row can append its displayaddress
    // member before closing the object.
    std::string m_signer_base;
    std::unique_ptr<WalletModel> m_hww;

    void writeScenario(const std::string& json)
    {
        QFile file(m_scenario);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json.data(), qint64(json.size()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_scenario = QString::fromStdString(fs::PathToUtf8(TestTempDir() / "signer-scenario.json"));
        writeScenario("{}");
        const std::string signer{"-signer=python3 " + std::string{QT_TESTCASE_SOURCEDIR} +
                                 "/../../../test/functional/mocks/signer.py --scenario=" + m_scenario.toStdString()};
        QVERIFY(m_fixture.start({signer}));
        const std::array<uint8_t, 20> fill{};
        m_foreign = QString::fromStdString(FormatAddress(WitnessV0KeyHash{Blob160{fill}}));

        // The device's keys: the public descriptors of an ordinary wallet.
        QVERIFY(m_fixture.createWallet("keysrc"));
        UniValue receive, change;
        const UniValue list{m_fixture.rpc("listdescriptors", {"false"}, "keysrc")};
        for (const UniValue& d : list.find_member("descriptors").element_values()) {
            if (!d.find_member("desc").get_str().starts_with("wpkh(")) continue;
            (d.find_member("internal").as_bool() ? change : receive) = d;
        }
        const std::string desc{receive.find_member("desc").get_str()};
        UniValue device{UniValue::VOBJ};
        // The fingerprint is the eight hex digits after the key origin's bracket: in
        // "wpkh([0123abcd/84h..." the bracket is at 5, so substr(6, 8) gives "0123abcd".
        device.set_member("fingerprint", desc.substr(desc.find('[') + 1, 8));
        device.set_member("model", "mock");
        UniValue devices{UniValue::VARR};
        devices.append(device);
        UniValue keys{UniValue::VOBJ};
        for (const auto& [chain, d] : {std::pair{"receive", &receive}, std::pair{"internal", &change}}) {
            UniValue descs{UniValue::VARR};
            descs.append(d->find_member("desc"));
            keys.set_member(chain, descs);
        }
        m_signer_base = "\"enumerate\": {\"reply\": " + devices.serialize() + "}, \"getdescriptors\": {\"reply\": " +
                        keys.serialize() + "}";
        // The device's keys must be in the scenario before hww is created, because a wallet with
        // the external signer flag takes its descriptors from the signer.
        writeScenario("{" + m_signer_base + "}");
        auto wallet{m_fixture.createWallet("hww", {}, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                                          wallet::WALLET_FLAG_EXTERNAL_SIGNER)};
        QVERIFY(wallet);
        m_hww = m_fixture.makeModel(std::move(wallet));
    }

    void cleanupTestCase()
    {
        // The model was built on the fixture's client model and holds the wallet, so it goes
        // before stop() takes those down.
        m_hww.reset();
        m_fixture.stop();
    }

    // The device echoes the address: nothing to warn about. Any other answer,
    // or an address the wallet has no signer keys for, is a "Signer error"
    // warning naming the cause.
    void showAddressOnDevice_data()
    {
        QTest::addColumn<QString>("reply");   // the device's displayaddress answer; "%1" is the address asked
        QTest::addColumn<bool>("own");        // an address of the signer wallet, or one nobody holds
        QTest::addColumn<QString>("warning"); // empty: no message box
        const QString other{m_foreign};
        QTest::newRow("echoed") << "{\"address\": \"%1\"}" << true << "";
        QTest::newRow("other address") << "{\"address\": \"" + other + "\"}" << true
                                       << "Signer echoed unexpected address " + other;
        QTest::newRow("no echo") << "{}" << true << "Signer did not echo address";
        QTest::newRow("device error") << "{\"error\": \"Rejected on device\"}" << true
                                      << "Signer returned error: Rejected on device";
        // The reply is a correct echo, so the warning can only come from the wallet not knowing
        // the address.
        QTest::newRow("not the wallet's") << "{\"address\": \"%1\"}" << false
                                          << "There is no ScriptPubKeyManager for this address";
    }

    void showAddressOnDevice()
    {
        QFETCH(QString, reply);
        QFETCH(bool, own);
        QFETCH(QString, warning);
        const QString address{own ? QString::fromStdString(m_fixture.newAddress("hww")) : m_foreign};
        // Only replies with a place marker go through arg(), which prints a Qt warning when there
        // is none to fill.
        const std::string answer{reply.contains("%1") ? reply.arg(address).toStdString() : reply.toStdString()};
        writeScenario("{" + m_signer_base + ", \"displayaddress\": {\"reply\": " + answer + "}}");

        MessageBoxAnswerer answers;
        // Queued before the call, since the answerer ignores boxes while it has no answer. The
        // echoed row queues one too: an unexpected box is then closed and recorded, and fails the
        // check below instead of blocking the run.
        answers.answer(QMessageBox::Ok);
        m_hww->showAddressOnDevice(address);
        if (warning.isEmpty()) {
            QVERIFY(answers.seen().isEmpty());
            return;
        }
        QCOMPARE(answers.seen().size(), 1);
        QCOMPARE(answers.seen().at(0).title, QString{"Signer error"});
        QCOMPARE(answers.seen().at(0).text, warning);
    }
};

QUENDAL_QT_TEST(WalletModelSignerTests);

#include "walletmodelsigner_tests.moc"
