#ifndef QUENDAL_QT_INTRO_H
#define QUENDAL_QT_INTRO_H

#include <QDialog>
#include <QMutex>
#include <QThread>

#include <util/fs.h>

#include <cstdint>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QDialogButtonBox;

/** Measures free space for the first-run dialog on a worker thread. */
class FreespaceChecker : public QObject
{
    Q_OBJECT

public:
    //! The dialog side: hands out the latest path typed.
    class PathQuery
    {
    public:
        virtual ~PathQuery() = default;
        virtual QString takePathToCheck() = 0;
    };

    explicit FreespaceChecker(PathQuery* query) : m_query{query} {}

    enum Status { ST_OK, ST_ERROR };

public Q_SLOTS:
    void check();

Q_SIGNALS:
    void reply(int status, const QString& message, quint64 available);

private:
    PathQuery* m_query;
};

/** The first-run dialog that chooses the data directory and the pruning
 *  size. GUI thread; the free-space check runs on a thread of its own. */
class Intro : public QDialog, public FreespaceChecker::PathQuery
{
    Q_OBJECT

public:
    Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb);
    ~Intro() override;

    QString getDataDirectory() const;
    void presetDirectory(const QString& data_dir);
    //! The default directory cannot be used (`reason` says why): its choice
    //! is disabled and the reason shown.
    void refuseDefaultDirectory(const QString& reason);
    int64_t getPruneMiB() const;
    //! Whether the user changed the prune box or its size.
    bool pruneChanged() const { return m_prune_changed; }
    //! Shows a node's stored prune setting (MiB) in the box, unless the
    //! command line sets it; none leaves the box as it is.
    void showStoredPrune(std::optional<int64_t> mib);

    /** The prune setting (MiB) of the node in datadir, from its settings
     *  file and then its configuration file (0 when neither sets one); none
     *  when no node has run there for the selected network. */
    static std::optional<int64_t> StoredPruneMiB(const fs::path& datadir);

    /** Asks for the data directory when needed (first start, a missing
     *  directory, -choosedatadir, a reset) and hands it to the options.
     *  prune_mib is the prune setting chosen, none where the setting is to
     *  stay as it is. False when the program should stop. */
    static bool PickDataDirectory(bool& did_show_intro, std::optional<int64_t>& prune_mib);

    QString takePathToCheck() override;

public Q_SLOTS:
    void setStatus(int status, const QString& message, quint64 bytes_available);

Q_SIGNALS:
    void requestCheck();

private Q_SLOTS:
    void on_dataDirectory_textChanged(const QString& arg1);
    void on_ellipsisButton_clicked();
    void on_dataDirDefault_clicked();
    void on_dataDirCustom_clicked();

private:
    void buildForm();
    void startSpaceChecker();
    void refreshPruneTexts(bool prune_checked);
    void refreshFreeSpaceText();
    void growToContents();

    QLabel* m_size_warning;
    QRadioButton* m_default;
    QRadioButton* m_custom;
    QLineEdit* m_directory;
    QPushButton* m_ellipsis;
    QLabel* m_free_space;
    QLabel* m_error;
    QLabel* m_explanation3;
    QCheckBox* m_prune;
    QSpinBox* m_prune_gb;
    QLabel* m_prune_suffix;
    QDialogButtonBox* m_buttons;

    bool m_prune_untouched{true};
    bool m_prune_changed{false};
    QThread* m_thread;
    QMutex m_mutex;
    bool m_signalled{false};
    QString m_path_to_check;
    const int64_t m_blockchain_size_gb;
    const int64_t m_chain_state_size_gb;
    int64_t m_required_space_gb{0};
    uint64_t m_bytes_available{0};
    int64_t m_prune_target_gb;
};

#endif // QUENDAL_QT_INTRO_H
