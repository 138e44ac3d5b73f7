#ifndef QUENDAL_QT_OPENURIDIALOG_H
#define QUENDAL_QT_OPENURIDIALOG_H

#include <QDialog>

class PlatformStyle;
namespace Ui {
class OpenURIDialog;
}

/** Asks for a payment URI; it closes as accepted only when the text parses
 *  as one, and marks the field otherwise. GUI thread only. */
class OpenURIDialog : public QDialog
{
    Q_OBJECT

public:
    OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent);
    ~OpenURIDialog() override;

    //! The text as typed (not the parsed recipient).
    QString uriText();

protected Q_SLOTS:
    void accept() override;

protected:
    void changeEvent(QEvent* e) override;

private:
    Ui::OpenURIDialog* form;
    const PlatformStyle* m_platform_style;
};

#endif // QUENDAL_QT_OPENURIDIALOG_H
