/*
 * Declares a modal settings window and the validator for its proxy address fields. The window is
 * built first and receives its two models afterwards through separate attach calls, so it exists
 * for a while without either. Edits stay in the widgets until OK, while private slots react to
 * them by updating warnings, proxy state and the OK button.
 */
#ifndef QUENDAL_QT_OPTIONSDIALOG_H
#define QUENDAL_QT_OPTIONSDIALOG_H

#include <QDialog>
#include <QValidator>

class ClientModel;
class OptionsModel;
class QValidatedLineEdit;
class QValueComboBox;
class QCheckBox;
class QComboBox;
class QDataWidgetMapper;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

//! Accepts a numeric proxy address without a port.
class ProxyAddressValidator : public QValidator
{
    Q_OBJECT

public:
    explicit ProxyAddressValidator(QObject* parent);
    // Both arguments are non-const references, as QValidator requires, so an implementation may
    // rewrite the text and move the cursor while the user types.
    State validate(QString& input, int& pos) const override;
};

/** The options window over the options model; the widgets write back only
 *  on OK. Application-modal, deleted on close. GUI thread only. */
class OptionsDialog : public QDialog
{
    Q_OBJECT

public:
    OptionsDialog(QWidget* parent, bool enable_wallet);

    enum StartTab { MainTab, NetworkTab };

    void attachOptionsModel(OptionsModel* model);
    void attachClientModel(ClientModel* client_model);
    void showTab(StartTab tab);

private Q_SLOTS:
    void on_resetButton_clicked();
    void on_openQuendalConfButton_clicked();
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    // Qt passes a Qt::CheckState as an int: 0 is unchecked and 2 is checked, so 1 must not be
    // taken for "on".
    void on_showTrayIcon_stateChanged(int state);
    void togglePruneWarning(bool enabled);
    // Connecting a signal that carries a bool, such as toggled(bool), would pass that value as
    // fPersistent; the default applies only when no argument arrives.
    void showRestartWarning(bool fPersistent = false);
    void clearStatusLabel();
    void updateProxyValidationState();
    void updateDefaultProxyNets();
    void setOkButtonState(bool fState);

Q_SIGNALS:
    void quitOnReset();

private:
    void buildForm(bool enable_wallet);
    void mapWidgets();
    void showCommandLineValues();

    // Null until attachClientModel() supplies a model, so slots that can run earlier must check
    // it.
    ClientModel* m_client_model{nullptr};
    OptionsModel* m_model{nullptr};
    // From here on the pointers have no initializer and hold indeterminate values until assigned;
    // none may be read before that.
    QDataWidgetMapper* m_mapper;
    QTabWidget* m_tabs;
    QCheckBox* m_at_startup;
    QCheckBox* m_prune;
    QSpinBox* m_prune_size;
    QLabel* m_prune_warning;
    QSpinBox* m_database_cache;
    QSpinBox* m_threads;
    QCheckBox* m_enable_server;
    QCheckBox* m_sub_fee_from_amount;
    QCheckBox* m_coin_control;
    QCheckBox* m_spend_zero_conf;
    QCheckBox* m_psbt_controls;
    QLineEdit* m_signer_path;
    QCheckBox* m_map_port;
    QCheckBox* m_allow_incoming;
    QCheckBox* m_connect_socks;
    QValidatedLineEdit* m_proxy_ip;
    QLineEdit* m_proxy_port;
    QCheckBox* m_reach_ipv4;
    QCheckBox* m_reach_ipv6;
    QCheckBox* m_reach_tor;
    QCheckBox* m_connect_socks_tor;
    QValidatedLineEdit* m_proxy_ip_tor;
    QLineEdit* m_proxy_port_tor;
    QCheckBox* m_show_tray_icon;
    QCheckBox* m_minimize_to_tray;
    QCheckBox* m_minimize_on_close;
    QValueComboBox* m_lang;
    QValueComboBox* m_unit;
    QLineEdit* m_third_party_urls;
    QComboBox* m_money_font;
    QLabel* m_money_font_preview;
    QLabel* m_overridden;
    QLabel* m_status;
    QPushButton* m_ok;
};

#endif // QUENDAL_QT_OPTIONSDIALOG_H
