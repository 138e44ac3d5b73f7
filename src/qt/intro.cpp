#include <qt/intro.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <common/clientversion.h>
#include <common/file_text.h>
#include <common/messages.h>
#include <common/settings.h>
#include <logging/logging.h>
#include <qt/guiutil.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {
constexpr uint64_t GB_BYTES{1'000'000'000};
constexpr int64_t BLOCK_BYTES_PER_DAY{324'000'000};
constexpr int NETWORK_START_YEAR{2025};

//! The box's size in GB for a prune setting in MiB (2 where it does not prune).
int64_t PruneTargetGb(int64_t mib)
{
    if (mib > 1) return static_cast<int64_t>((static_cast<uint64_t>(mib) * 1024 * 1024 + GB_BYTES - 1) / GB_BYTES);
    return 2;
}

int64_t PruneTargetFromOption() { return PruneTargetGb(g_option_store.IntOptionOr("-prune", 0)); }

//! The value of a prune option among configuration lines: the first after
//! the last negation of the network's section, else of the top section.
std::optional<int64_t> ConfigPruneMiB(const std::vector<std::pair<std::string, std::string>>& options)
{
    for (const std::string& prefix : {g_option_store.SelectedChainName() + ".", std::string{}}) {
        std::optional<int64_t> value;
        bool after_negation{true};
        for (const auto& [key, text] : options) {
            if (key == prefix + "noprune") {
                // "noprune=0" negates the negation.
                value = SettingAsBoolOr(common::SettingsValue{text}, true) ? 0 : 1;
                after_negation = true;
            } else if (key == prefix + "prune" && after_negation) {
                value = SettingAsInt64Or(common::SettingsValue{text}, 0);
                after_negation = false;
            }
        }
        if (value) return value;
    }
    return std::nullopt;
}

//! Whether a node has run in datadir for the selected network.
bool HoldsNode(const fs::path& datadir, const fs::path& settings_file, const fs::path& config_file)
{
    std::error_code ec;
    const fs::path net_dir{fs::PathFromUtf8(datadir, CurrentBaseChainParams().dataDir)};
    return fs::exists(net_dir / "blocks", ec) || fs::exists(settings_file, ec) || fs::exists(config_file, ec);
}

//! The settings file and configuration file that a node started on datadir reads.
std::pair<fs::path, fs::path> NodeFiles(const fs::path& datadir)
{
    const fs::path net_dir{fs::PathFromUtf8(datadir, CurrentBaseChainParams().dataDir)};
    const fs::path settings{g_option_store.PathOption("-settings", fs::PathFromUtf8(QUENDAL_SETTINGS_FILENAME))};
    const fs::path config{g_option_store.PathOption("-conf", fs::PathFromUtf8(QUENDAL_CONF_FILENAME))};
    return {settings.empty() ? fs::path{} : JoinToAbsolutePath(net_dir, settings), JoinToAbsolutePath(datadir, config)};
}

QLabel* Wrapped(const QString& text, const char* name)
{
    auto* label{new QLabel(text)};
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}
} // namespace

void FreespaceChecker::check()
{
    const fs::path path{GUIUtil::TextToPath(m_query->takePathToCheck())};
    int status{ST_OK};
    QString message{tr("A new data directory will be created.")};
    const QString cannot_create{tr("Cannot create data directory here.")};
    uint64_t available{0};
    try {
        fs::path parent{path};
        // The nearest existing ancestor tells the volume's free space.
        while (parent.has_parent_path() && !fs::exists(parent)) {
            const fs::path up{parent.parent_path()};
            if (up == parent) break;
            parent = up;
        }
        available = fs::space(parent).available;
        if (!fs::exists(path)) {
            // The directory is made from the nearest ancestor that exists: one
            // that is no directory, or that the user cannot write, makes nothing.
            if (!fs::is_directory(parent) || ::access(parent.c_str(), W_OK | X_OK) != 0) {
                status = ST_ERROR;
                message = cannot_create;
            }
        } else {
            if (fs::is_directory(path)) {
                message = tr("Directory already exists. Add %1 if you intend to create a new directory here.")
                              .arg("<code>" + QDir::toNativeSeparators("/") + tr("name") + "</code>");
            } else {
                status = ST_ERROR;
                message = tr("Path already exists, and is not a directory.");
            }
        }
    } catch (const fs::filesystem_error&) {
        status = ST_ERROR;
        message = cannot_create;
    }
    Q_EMIT reply(status, message, available);
}

Intro::Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      // A test network assumes no size at all; a chain needs some room all the same.
      m_blockchain_size_gb{std::max<int64_t>(blockchain_size_gb, 1)}, m_chain_state_size_gb{chain_state_size_gb},
      m_prune_target_gb{PruneTargetFromOption()}
{
    buildForm();
    if (const auto prune{g_option_store.IntOption("-prune")}) {
        m_prune_untouched = false;
        m_prune->setChecked(*prune >= 1);
        m_prune->setEnabled(false);
    }
    m_prune_gb->setValue(static_cast<int>(m_prune_target_gb));
    refreshPruneTexts(m_prune->isChecked());
    connect(m_prune, &QCheckBox::toggled, this, [this](bool checked) {
        m_prune_untouched = false;
        m_prune_changed = true;
        refreshPruneTexts(checked);
        refreshFreeSpaceText();
    });
    connect(m_prune_gb, qOverload<int>(&QSpinBox::valueChanged), this, [this](int value) {
        m_prune_target_gb = value;
        m_prune_changed = true;
        refreshPruneTexts(m_prune->isChecked());
        refreshFreeSpaceText();
    });
    QMetaObject::connectSlotsByName(this);
    startSpaceChecker();
}

std::optional<int64_t> Intro::StoredPruneMiB(const fs::path& datadir)
{
    if (datadir.empty()) return std::nullopt;
    const auto [settings_file, config_file]{NodeFiles(datadir)};
    try {
        if (!HoldsNode(datadir, settings_file, config_file)) return std::nullopt;
        std::map<std::string, common::SettingsValue, std::less<>> values;
        std::vector<std::string> errors;
        if (!settings_file.empty() && common::ReadSettingsJson(settings_file, values, errors)) {
            if (const auto it{values.find("prune")}; it != values.end() && !it->second.is_null()) {
                return SettingAsInt64Or(it->second, 0);
            }
        }
    } catch (const fs::filesystem_error&) {
        // Unreadable: the configuration file may still say.
    }
    const RegularFileContent content{ReadRegularFile(config_file, common::MAX_CONFIG_FILE_SIZE)};
    if (content.bytes) {
        std::istringstream stream{*content.bytes};
        std::string error;
        std::vector<std::pair<std::string, std::string>> options;
        std::list<ConfigSection> sections;
        if (ParseConfigLines(stream, fs::PathToUtf8(config_file), error, options, sections)) {
            if (const auto mib{ConfigPruneMiB(options)}) return mib;
        }
    }
    return int64_t{0};
}

void Intro::showStoredPrune(std::optional<int64_t> mib)
{
    // The command line's value stands; a directory without a node keeps the
    // suggestion from its free space.
    if (!mib || !m_prune->isEnabled()) return;
    m_prune_untouched = false;
    const QSignalBlocker box_blocker{m_prune};
    const QSignalBlocker size_blocker{m_prune_gb};
    m_prune->setChecked(*mib > 1);
    m_prune_target_gb = PruneTargetGb(*mib);
    m_prune_gb->setValue(static_cast<int>(m_prune_target_gb));
    refreshPruneTexts(m_prune->isChecked());
    refreshFreeSpaceText();
}

void Intro::buildForm()
{
    setObjectName("Intro");
    setWindowTitle(tr("Welcome"));
    auto* layout{new QVBoxLayout(this)};
    auto* welcome{Wrapped(tr("Welcome to %1.").arg(CLIENT_PRODUCT_NAME), "welcomeLabel")};
    welcome->setStyleSheet("QLabel { font-style:italic; }");
    layout->addWidget(welcome);
    layout->addWidget(Wrapped(tr("As this is the first time the program is launched, you can choose where %1 will "
                                 "store its data.")
                                  .arg(CLIENT_PRODUCT_NAME),
                              "storageLabel"));
    m_size_warning = Wrapped(QString(), "sizeWarningLabel");
    layout->addWidget(m_size_warning);
    m_default = new QRadioButton(tr("Use the default data directory"));
    m_default->setObjectName("dataDirDefault");
    m_custom = new QRadioButton(tr("Use a custom data directory:"));
    m_custom->setObjectName("dataDirCustom");
    layout->addWidget(m_default);
    layout->addWidget(m_custom);
    auto* dir_row{new QHBoxLayout};
    dir_row->addSpacing(60);
    m_directory = new QLineEdit;
    m_directory->setObjectName("dataDirectory");
    m_ellipsis = new QPushButton(QString(QChar(0x2026)));
    m_ellipsis->setObjectName("ellipsisButton");
    m_ellipsis->setMaximumWidth(30);
    m_ellipsis->setAutoDefault(false);
    dir_row->addWidget(m_directory);
    dir_row->addWidget(m_ellipsis);
    layout->addLayout(dir_row);
    auto* status_row{new QHBoxLayout};
    status_row->addSpacing(60);
    auto* status_col{new QVBoxLayout};
    m_free_space = Wrapped(QString(), "freeSpace");
    m_free_space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_error = Wrapped(QString(), "errorMessage");
    m_error->setTextFormat(Qt::RichText);
    status_col->addWidget(m_free_space);
    status_col->addWidget(m_error);
    status_row->addLayout(status_col);
    layout->addLayout(status_row);
    layout->addWidget(Wrapped(tr("When you click OK, %1 will begin to download and process the full %4 block chain "
                                 "(%2 GB) starting with the earliest transactions in %3 when %4 initially launched.")
                                  .arg(CLIENT_PRODUCT_NAME)
                                  .arg(m_blockchain_size_gb)
                                  .arg(NETWORK_START_YEAR)
                                  .arg(tr("Quendal")),
                              "lblExplanation1"));
    layout->addWidget(Wrapped(tr("This initial synchronisation is very demanding, and may expose hardware problems "
                                 "with your computer that had previously gone unnoticed. Each time you run %1, it "
                                 "will continue downloading where it left off.")
                                  .arg(CLIENT_PRODUCT_NAME),
                              "lblExplanation2"));
    m_explanation3 = Wrapped(tr("If you have chosen to limit block chain storage (pruning), the historical data must "
                                "still be downloaded and processed, but will be deleted afterward to keep your disk "
                                "usage low."),
                             "lblExplanation3");
    layout->addWidget(m_explanation3);
    const QString prune_tip{tr("Reverting this setting requires re-downloading the entire blockchain. It is faster to "
                               "download the full chain first and prune it later. Disables some advanced features.")};
    auto* prune_row{new QHBoxLayout};
    m_prune = new QCheckBox(tr("Limit block chain storage to"));
    m_prune->setObjectName("prune");
    m_prune->setToolTip(prune_tip);
    m_prune_gb = new QSpinBox;
    m_prune_gb->setObjectName("pruneGB");
    m_prune_gb->setSuffix(" GB");
    m_prune_gb->setRange(1, std::numeric_limits<int>::max());
    m_prune_gb->setToolTip(prune_tip);
    m_prune_suffix = new QLabel;
    m_prune_suffix->setObjectName("lblPruneSuffix");
    m_prune_suffix->setBuddy(m_prune_gb);
    m_prune_suffix->setToolTip(prune_tip);
    prune_row->addWidget(m_prune);
    prune_row->addWidget(m_prune_gb);
    prune_row->addWidget(m_prune_suffix);
    prune_row->addStretch();
    layout->addLayout(prune_row);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    m_buttons->setObjectName("buttonBox");
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(m_buttons);
}

Intro::~Intro()
{
    m_thread->quit();
    m_thread->wait();
}

QString Intro::getDataDirectory() const { return m_directory->text(); }

void Intro::presetDirectory(const QString& data_dir)
{
    m_directory->setText(data_dir);
    const bool is_default{m_default->isEnabled() && data_dir == GUIUtil::DefaultDataDirectoryText()};
    (is_default ? m_default : m_custom)->setChecked(true);
    m_directory->setEnabled(!is_default);
    m_ellipsis->setEnabled(!is_default);
    // Nothing to check yet: OK waits for a directory.
    if (data_dir.isEmpty()) m_buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
}

void Intro::refuseDefaultDirectory(const QString& reason)
{
    m_default->setEnabled(false);
    m_default->setToolTip(reason);
    m_error->setText(tr("Error") + ": " + reason.toHtmlEscaped());
    m_error->setStyleSheet("QLabel { color: #800000 }");
}

int64_t Intro::getPruneMiB() const
{
    return m_prune->isChecked() ? static_cast<int64_t>(static_cast<uint64_t>(m_prune_target_gb) * GB_BYTES / (1024 * 1024))
                                : 0;
}

void Intro::startSpaceChecker()
{
    m_thread = new QThread(this);
    auto* checker{new FreespaceChecker(this)};
    checker->moveToThread(m_thread);
    connect(checker, &FreespaceChecker::reply, this, &Intro::setStatus);
    connect(this, &Intro::requestCheck, checker, &FreespaceChecker::check);
    connect(m_thread, &QThread::finished, checker, &QObject::deleteLater);
    m_thread->start();
}

QString Intro::takePathToCheck()
{
    QMutexLocker lock{&m_mutex};
    m_signalled = false;
    return m_path_to_check;
}

void Intro::on_dataDirectory_textChanged(const QString& arg1)
{
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
    QMutexLocker lock{&m_mutex};
    m_path_to_check = arg1;
    if (!m_signalled) {
        m_signalled = true;
        Q_EMIT requestCheck();
    }
}

void Intro::setStatus(int status, const QString& message, quint64 bytes_available)
{
    if (status == FreespaceChecker::ST_ERROR) {
        m_error->setText(tr("Error") + ": " + message);
        m_error->setStyleSheet("QLabel { color: #800000 }");
        m_free_space->clear();
    } else {
        m_error->setText(message);
        m_error->setStyleSheet("");
        m_bytes_available = bytes_available;
        if (m_prune->isEnabled() && m_prune_untouched) {
            const QSignalBlocker blocker{m_prune};
            m_prune->setChecked(m_bytes_available <
                                static_cast<uint64_t>(m_blockchain_size_gb + m_chain_state_size_gb + 10) * GB_BYTES);
            refreshPruneTexts(m_prune->isChecked());
        }
        refreshFreeSpaceText();
    }
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(status != FreespaceChecker::ST_ERROR);
    growToContents();
}

void Intro::growToContents()
{
    // A status that wraps to more lines than before needs height the dialog
    // does not take by itself: without it the layout squeezes the texts below.
    layout()->activate();
    if (const int needed{layout()->totalHeightForWidth(width())}; needed > height()) resize(width(), needed);
}

void Intro::refreshPruneTexts(bool prune_checked)
{
    m_required_space_gb = m_blockchain_size_gb + m_chain_state_size_gb;
    QString storage{tr("At least %1 GB of data will be stored in this directory, and it will grow over time.")};
    if (prune_checked && m_prune_target_gb <= m_blockchain_size_gb) {
        m_required_space_gb = m_prune_target_gb + m_chain_state_size_gb;
        storage = tr("Approximately %1 GB of data will be stored in this directory.");
    }
    m_explanation3->setVisible(prune_checked);
    m_prune_gb->setEnabled(prune_checked);
    const int days{static_cast<int>(static_cast<uint64_t>(m_prune_target_gb) * GB_BYTES / BLOCK_BYTES_PER_DAY)};
    m_prune_suffix->setText(tr("(sufficient to restore backups %n day(s) old)", "", days));
    m_size_warning->setText(tr("%1 will download and store a copy of the Quendal block chain.").arg(CLIENT_PRODUCT_NAME) +
                            " " + storage.arg(m_required_space_gb) + " " +
                            tr("The wallet will also be stored in this directory."));
    adjustSize();
}

void Intro::refreshFreeSpaceText()
{
    const int64_t free_gb{static_cast<int64_t>(m_bytes_available / GB_BYTES)};
    QString text{tr("%n GB of space available", "", static_cast<int>(free_gb))};
    if (m_bytes_available < static_cast<uint64_t>(m_required_space_gb) * GB_BYTES) {
        text += " " + tr("(of %n GB needed)", "", static_cast<int>(m_required_space_gb));
        m_free_space->setStyleSheet("QLabel { color: #800000 }");
    } else if (free_gb - m_required_space_gb <= 9) {
        text += " " + tr("(%n GB needed for full chain)", "", static_cast<int>(m_required_space_gb));
        m_free_space->setStyleSheet("QLabel { color: #999900 }");
    } else {
        m_free_space->setStyleSheet("");
    }
    m_free_space->setText(text + ".");
}

void Intro::on_ellipsisButton_clicked()
{
    const QString dir{QDir::toNativeSeparators(QFileDialog::getExistingDirectory(
        nullptr, tr("Choose data directory"), m_directory->text(), QFileDialog::ShowDirsOnly))};
    if (!dir.isEmpty()) m_directory->setText(dir);
}

void Intro::on_dataDirDefault_clicked() { presetDirectory(GUIUtil::DefaultDataDirectoryText()); }

void Intro::on_dataDirCustom_clicked()
{
    m_directory->setEnabled(true);
    m_ellipsis->setEnabled(true);
}

bool Intro::PickDataDirectory(bool& did_show_intro, std::optional<int64_t>& prune_mib)
{
    did_show_intro = false;
    prune_mib.reset();
    if (!g_option_store.StringOptionOr("-datadir", "").empty()) return true;
    QSettings settings;
    QString data_dir{settings.value("strDataDir", GUIUtil::DefaultDataDirectoryText()).toString()};
    const bool choose{g_option_store.BoolOptionOr("-choosedatadir", false)};
    // A home directory that cannot be used raises here, naming it, before the
    // dialog could offer ./.quendal of the current directory as the default;
    // a user who asked to choose gets the dialog without a default instead.
    std::optional<fs::filesystem_error> home_error;
    if (data_dir == GUIUtil::DefaultDataDirectoryText()) {
        try {
            FindDefaultDataDirectory();
        } catch (const fs::filesystem_error& e) {
            if (!choose) throw;
            home_error = e;
            data_dir.clear();
        }
    }
    std::error_code ec;
    const bool exists{!data_dir.isEmpty() && fs::exists(GUIUtil::TextToPath(data_dir), ec)};
    if (ec) throw fs::filesystem_error("exists", GUIUtil::TextToPath(data_dir), ec);
    if (!exists || choose || settings.value("fReset", false).toBool() ||
        g_option_store.BoolOptionOr("-resetguisettings", false)) {
        try {
            SelectChainParams(g_option_store.SelectedChainType());
        } catch (const std::exception&) {
            return false;
        }
        Intro intro{nullptr, static_cast<int64_t>(CurrentChainParams().AssumedBlockchainSize()),
                    static_cast<int64_t>(CurrentChainParams().AssumedChainStateSize())};
        if (home_error) {
            intro.refuseDefaultDirectory(QString::fromStdString(common::PathAccessError(*home_error).localized_text));
        }
        intro.presetDirectory(data_dir);
        // A node already there starts the dialog from its own prune setting.
        intro.showStoredPrune(StoredPruneMiB(GUIUtil::TextToPath(data_dir)));
        intro.setWindowIcon(QIcon(":icons/quendal"));
        did_show_intro = true;
        bool holds_node{false};
        while (true) {
            if (!intro.exec()) return false;
            data_dir = intro.getDataDirectory();
            // Looked at on OK: a disk mounted while the dialog was open counts.
            holds_node = StoredPruneMiB(GUIUtil::TextToPath(data_dir)).has_value();
            try {
                if (CreateDirectoriesIfMissing(GUIUtil::TextToPath(data_dir))) {
                    CreateDirectoriesIfMissing(GUIUtil::TextToPath(data_dir) / "wallets");
                }
                break;
            } catch (const fs::filesystem_error&) {
                QMessageBox::critical(nullptr, CLIENT_PRODUCT_NAME,
                                      tr("Error: Specified data directory \"%1\" cannot be created.").arg(data_dir));
            }
        }
        // OK on a node's directory changes its prune setting only when the
        // user changed the box: pruned blocks cannot be had back.
        if (!holds_node || intro.pruneChanged()) prune_mib = intro.getPruneMiB();
        settings.setValue("strDataDir", data_dir);
        settings.setValue("fReset", false);
        if (!GUIUtil::SyncSettings(settings)) {
            // This start uses the choice; a later one that does not know it
            // would run the node in another directory without a word.
            const QString reason{GUIUtil::SettingsWriteFailure(settings)};
            LogWarning("The data directory %s could not be stored in %s: %s", data_dir.toStdString(),
                       settings.fileName().toStdString(), reason.toStdString());
            QMessageBox stored{QMessageBox::Warning, CLIENT_PRODUCT_NAME,
                               tr("The data directory \"%1\" could not be stored in %2: %3. This start uses it; a "
                                  "later one may not know it and use another, unless started with -datadir=\"%1\".")
                                   .arg(data_dir, settings.fileName(), reason),
                               QMessageBox::Ok};
            stored.setObjectName("dataDirNotStored");
            stored.setTextFormat(Qt::PlainText);
            stored.exec();
        }
    }
    if (home_error || data_dir != GUIUtil::DefaultDataDirectoryText()) {
        g_option_store.SetOptionIfUnset("-datadir", fs::PathToUtf8(GUIUtil::TextToPath(data_dir)));
    }
    return true;
}
