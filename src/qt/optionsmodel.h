#ifndef QUENDAL_QT_OPTIONSMODEL_H
#define QUENDAL_QT_OPTIONSMODEL_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <common/settings.h>
#include <qt/quendalunits.h>
#include <util/result.h>
#include <util/translation.h>
#endif

#include <QAbstractListModel>
#include <QFont>
#include <QSettings>

#include <string>
#include <variant>

namespace interfaces {
class Node;
}

/** The user's options: GUI-only ones in the per-user Qt settings store,
 *  the ones the node reads as options in the node's settings file, so that
 *  both agree on one value. One row per option for a data-widget mapper.
 *  GUI thread only. */
class OptionsModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit OptionsModel(interfaces::Node& node, QObject* parent = nullptr);

    enum Option {
        OptStartOnLogin,      // bool
        OptShowTrayIcon,      // bool
        OptMinimizeToTray,    // bool
        OptMapPortNatpmp,     // bool
        OptMinimizeOnClose,   // bool
        OptProxyEnabled,      // bool
        OptProxyHost,         // QString
        OptProxyPort,         // QString
        OptTorProxyEnabled,   // bool
        OptTorProxyHost,      // QString
        OptTorProxyPort,      // QString
        OptDisplayUnit,       // QuendalUnit
        OptThirdPartyTxUrls,  // QString
        OptLanguage,          // QString
        OptMoneyFont,         // FontChoice
        OptCoinControl,       // bool
        OptSubtractFee,       // bool
        OptScriptThreads,     // qint64
        OptPrune,             // bool
        OptPruneSize,         // int, GB
        OptDbCache,           // qint64, MiB
        OptSignerPath,        // QString
        OptSpendUnconfirmed,  // bool
        OptListen,            // bool
        OptRpcServer,         // bool
        OptPsbtControls,      // bool
        OptMaskValues,        // bool
        OptionCount,
    };

    enum class FontChoiceAbstract { Embedded, BestSystem };
    using FontChoice = std::variant<FontChoiceAbstract, QFont>;
    static inline const FontChoice UseBestSystemFont{FontChoiceAbstract::BestSystem};

    //! False with error set when a node-backed setting cannot be read.
    bool loadSettings(bilingual_str& error);
    //! Backs up both stores of settings and then resets them, all or nothing:
    //! on failure nothing is cleared and the error says where and why.
    util::Result<void> resetToDefaults();
    //! What the user is told when resetToDefaults failed, before its error.
    static QString resetFailedText() { return tr("The options were not reset: the settings stay as they were."); }
    //! The first-run dialog's choice; gigabytes of 0 or less switch pruning off.
    void applyIntroPruneTarget(int gigabytes);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    QVariant optionValue(Option option, const std::string& suffix = {}) const;
    //! False when the start-up entry, the node's settings file or the Qt
    //! store could not be written; the option then stays as it was.
    bool storeOption(Option option, const QVariant& value, const std::string& suffix = {});
    //! False when the Qt store could not be written; the unit then stays.
    bool changeDisplayUnit(const QVariant& new_unit);

    bool showTrayIcon() const { return m_show_tray_icon; }
    bool minimizeToTray() const { return m_minimize_to_tray; }
    bool minimizeOnClose() const { return m_minimize_on_close; }
    QuendalUnit displayUnit() const { return m_display_unit; }
    QString thirdPartyTxUrls() const { return m_third_party_tx_urls; }
    QFont moneyFont() const;
    bool coinControlEnabled() const { return m_coin_control; }
    bool subtractFeeByDefault() const { return m_subtract_fee; }
    bool psbtControlsEnabled() const { return m_psbt_controls; }
    bool maskValues() const { return m_mask_values; }
    const QString& overriddenByCommandLine() const { return m_overridden_by_command_line; }
    interfaces::Node& nodeInterface() const { return m_node; }

    static QFont fontForChoice(const FontChoice& choice);
    static QString fontChoiceToText(const FontChoice& choice);
    static FontChoice fontChoiceFromText(const QString& text);

    bool restartPending() const;
    void setRestartPending(bool pending);
    bool signerConfigured() const;

    //! The node setting behind a row; throws std::logic_error for a GUI-only row.
    static std::string settingNameOf(Option option);
    //! Whether the command line sets the node setting behind a row.
    bool setOnCommandLine(Option option) const;
    //! A node setting as the command line gives it: a bare flag as "-name".
    static QString commandLineText(const std::string& name);

Q_SIGNALS:
    void displayUnitChanged(QuendalUnit unit);
    void coinControlFeaturesChanged(bool);
    void showTrayIconChanged(bool);
    void fontForMoneyChanged(const QFont&);
    //! A store that could not be done, with the message to show the user.
    void optionNotStored(const QString& message);

private:
    bool writeNodeSetting(Option option, const std::string& suffix, const common::SettingsValue& value);
    //! Stores value under key in the Qt store and writes the store; when it
    //! cannot be written the key stays as it was and optionNotStored tells.
    bool writeGuiSetting(const QString& key, const QVariant& value);
    //! optionNotStored for the setting name that could not be written to where.
    void reportNotStored(const QString& name, const QString& where);
    common::SettingsValue savedSetting(Option option, const std::string& suffix) const;
    bool storeProxyRow(Option option, const QVariant& value, const std::string& suffix);
    bool storePruneRow(Option option, const QVariant& value, const std::string& suffix);
    void migrateLegacySettings();

    interfaces::Node& m_node;
    bool m_show_tray_icon{false};
    bool m_minimize_to_tray{false};
    bool m_minimize_on_close{false};
    QString m_language;
    QuendalUnit m_display_unit{QuendalUnit::QDX};
    QString m_third_party_tx_urls;
    FontChoice m_font_money{FontChoiceAbstract::Embedded};
    bool m_coin_control{false};
    bool m_subtract_fee{false};
    bool m_psbt_controls{false};
    bool m_mask_values{false};
    QString m_overridden_by_command_line;
};

Q_DECLARE_METATYPE(OptionsModel::FontChoice)

//! A proxy setting's text split into its parts; the default when unset or unparsable.
struct ProxyParts {
    bool is_set;
    QString host;
    QString port;
};
ProxyParts ParseProxyText(const std::string& text);
std::string ProxyText(bool is_set, const QString& host, const QString& port);
//! Gigabytes of 10^9 bytes for a "prune" value in MiB; 2 while pruning is off.
int PruneSizeGbOf(const common::SettingsValue& prune);
//! The "prune" value in MiB for a size in gigabytes; 0 while pruning is off.
common::SettingsValue PruneSettingValue(bool enabled, int gigabytes);

#endif // QUENDAL_QT_OPTIONSMODEL_H
