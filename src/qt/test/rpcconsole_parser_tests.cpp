// The console's line reader without a node: syntax, unfinished lines and the
// history text with the arguments of sensitive commands hidden.
#include <qt/test/util.h>

#include <qt/rpcconsole.h>
#include <test/fuzz/fuzz.h>

#include <QTest>

#include <stdexcept>
#include <string>

namespace {
// A bracketed ellipsis (U+2026, three bytes in UTF-8) that takes the place of a sensitive
// command's arguments in the filtered text.
const std::string HIDDEN{"(\xE2\x80\xA6)"};

// ok stays false both for an unfinished line and for one that throws. The two are told apart by
// error, which is empty for the unfinished line.
struct ParseOutcome {
    bool ok{false};
    std::string result;
    std::string filtered;
    std::string error;
};

// A null node is enough because nothing is executed. Only std::runtime_error becomes an outcome;
// any other exception goes on to the calling test.
ParseOutcome Parse(const std::string& line)
{
    ParseOutcome out;
    try {
        out.ok = RPCConsole::ParseConsoleLine(nullptr, out.result, line, /*execute=*/false, &out.filtered);
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    }
    return out;
}
} // namespace

class ConsoleParserTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The table also holds unfinished lines, for which the reader returns false with an empty
    // result and no exception. For a finished command "null" stands where the reply of an executed
    // one would be.
    void acceptedLinesCountAsNull_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("result");
        QTest::newRow("plain") << "getblockhash 0" << true << "null";
        QTest::newRow("comma") << "getblockhash,0" << true << "null";
        QTest::newRow("bracket") << "getblockhash(0)" << true << "null";
        QTest::newRow("nested") << "getblock(getblockhash(0) 1)" << true << "null";
        QTest::newRow("queries") << "getblock(getblockhash(0),1)[tx][0]" << true << "null";
        QTest::newRow("plain in brackets") << "(getblockhash 0)" << true << "null";
        QTest::newRow("bracket then plain") << "getblockhash(0) getblockhash 1" << true << "null";
        QTest::newRow("ends in line feed") << "getblockcount\n" << true << "null";
        QTest::newRow("empty quotes") << "echo \"\"" << true << "null";
        // Without execution a missing command name is not an error. The executing reader answers
        // the same text with "Missing command name".
        QTest::newRow("lone closer") << ")" << true << "null";
        QTest::newRow("empty brackets") << "()" << true << "null";
        // The appended line feed is taken by the escape: nothing is closed.
        QTest::newRow("trailing backslash") << "getblockcount\\" << true << "";
        QTest::newRow("open double quote") << "echo \"abc" << false << "";
        QTest::newRow("open single quote") << "echo 'abc" << false << "";
        // The line ends in a backslash inside the quotes. It uses up the appended line feed, and
        // the quote is still open at the end.
        QTest::newRow("escape in quotes at end") << "echo \"abc\\" << false << "";
        QTest::newRow("open query") << "getblock(getblockhash(0))[tx" << false << "";
    }

    void acceptedLinesCountAsNull()
    {
        QFETCH(QString, line);
        QFETCH(bool, ok);
        QFETCH(QString, result);
        const ParseOutcome out{Parse(line.toStdString())};
        // Compared first, so that a syntax error is reported with its text and not as a bare
        // mismatch of ok.
        QCOMPARE(QString::fromStdString(out.error), QString());
        QCOMPARE(out.ok, ok);
        QCOMPARE(QString::fromStdString(out.result), result);
    }

    void syntaxErrors_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("two commas") << "echo a,,b";
        QTest::newRow("comma before closer") << "getblockhash(0,)";
        QTest::newRow("comma at the end") << "getblockhash 0,";
        // After a call in brackets a plain command with arguments is accepted, as in
        // "getblockhash(0) getblockhash 1" above, but neither a second bracket call nor a bare
        // name is.
        QTest::newRow("second bracket call") << "getblockhash(0) getblockhash(1)";
        QTest::newRow("second call without arguments") << "getblockhash(0) getblockcount";
    }

    void syntaxErrors()
    {
        QFETCH(QString, line);
        QCOMPARE(QString::fromStdString(Parse(line.toStdString()).error), QString("Invalid Syntax"));
    }

    // The name stays as it was typed, capitals included, and the marker follows it directly in
    // place of the blank or bracket and all that belongs to the call.
    void historyTextHidesSecrets_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("filtered");
        const QString h{QString::fromStdString(HIDDEN)};
        QTest::newRow("plain") << "walletpassphrase secret 60" << "walletpassphrase" + h;
        QTest::newRow("capitals") << "WalletPassPhrase secret 60" << "WalletPassPhrase" + h;
        QTest::newRow("bracket") << "signmessagewithprivkey(cVkey, \"m\")" << "signmessagewithprivkey" + h;
        QTest::newRow("nested inside") << "walletpassphrase(echo(x) 10)" << "walletpassphrase" + h;
        // Only the inner call is masked: the outer echo, its second argument and the closing
        // bracket stay readable.
        QTest::newRow("nested in another") << "echo(signmessagewithprivkey(k,m) 1)" << "echo(signmessagewithprivkey" + h + " 1)";
        // The marker is added even when there are no arguments to hide.
        QTest::newRow("name only") << "encryptwallet" << "encryptwallet" + h;
        QTest::newRow("line feed") << "encryptwallet pw\n" << "encryptwallet" + h;
        QTest::newRow("descriptor import") << "importdescriptors '[{\"desc\":\"wpkh(cVk)\"}]'" << "importdescriptors" + h;
        QTest::newRow("descriptor psbt") << "descriptorprocesspsbt cHNi '[\"wpkh(cVk)\"]'" << "descriptorprocesspsbt" + h;
        QTest::newRow("descriptor info") << "getdescriptorinfo wpkh(cVk)" << "getdescriptorinfo" + h;
        QTest::newRow("derive") << "deriveaddresses(\"wpkh(cVk)\")" << "deriveaddresses" + h;
        QTest::newRow("two commands") << "getblockhash(0) walletpassphrase x 1" << "getblockhash(0) walletpassphrase" + h;
        // A sensitive name counts only where it is the command. Here it is an argument of help and
        // the line stays as typed.
        QTest::newRow("name as argument") << "help walletpassphrase" << "help walletpassphrase";
        QTest::newRow("ordinary") << "getblock(getblockhash(0),1)[tx][0]" << "getblock(getblockhash(0),1)[tx][0]";
        QTest::newRow("prefix only") << "walletpassphrases x" << "walletpassphrases x";
    }

    void historyTextHidesSecrets()
    {
        QFETCH(QString, line);
        QFETCH(QString, filtered);
        const ParseOutcome out{Parse(line.toStdString())};
        QVERIFY(out.ok);
        QCOMPARE(QString::fromStdString(out.filtered), filtered);
    }

    void sensitiveListIsCaseBlind()
    {
        for (const char* name : {"importdescriptors", "DERIVEADDRESSES", "getDescriptorInfo", "descriptorprocesspsbt",
                                 "createwallet", "migratewallet", "signrawtransactionwithkey", "walletpassphrasechange"}) {
            // The name is passed as the message, so a failure tells which entry is missing from
            // the list.
            QVERIFY2(RPCConsole::IsSensitiveCommand(name), name);
        }
        QVERIFY(!RPCConsole::IsSensitiveCommand("help"));
        QVERIFY(!RPCConsole::IsSensitiveCommand(""));
    }

    void consoleLineFuzzBody()
    {
        // Two well-formed lines, a syntax error, an open quote ending in an escape, and open
        // brackets, once 2000 deep to strain the nesting. Four of the six have to count as
        // accepted.
        const std::vector<std::string> seeds{"getblock(getblockhash(0),1)[tx][0]", "walletpassphrase(a(b) c)",
                                             "a,,b", "\"\\", "(((", std::string(2000, '(')};
        int accepted{0};
        for (const auto& s : seeds) accepted += fuzz::ConsoleLine({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        QCOMPARE(accepted, 4);
        // The fixed start value and wrapping unsigned arithmetic give the same lines on each run.
        // The first has 777 % 48 = 9 characters, and none has more than 47.
        uint32_t x{777};
        for (int i = 0; i < 3000; ++i) {
            std::string s;
            const int n{static_cast<int>(x % 48)};
            for (int j = 0; j < n; ++j) {
                x = x * 1103515245 + 12345;
                static constexpr char alphabet[]{"()[], \t\n'\"\\ab1wencryptwallet\xE2\x80"};
                // The upper bits choose the character because the low bits of such a generator
                // repeat after a few steps. The - 1 leaves out the terminating zero. The last two
                // bytes of the alphabet begin a three-byte UTF-8 character, so lines can hold
                // broken UTF-8.
                s += alphabet[(x >> 16) % (sizeof(alphabet) - 1)];
            }
            // The return value is ignored, as a random line may or may not be accepted; the call
            // just has to come back.
            fuzz::ConsoleLine({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        }
    }
};

QUENDAL_QT_TEST(ConsoleParserTests);
#include "rpcconsole_parser_tests.moc"
