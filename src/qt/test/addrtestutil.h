#ifndef QUENDAL_QT_TEST_ADDRTESTUTIL_H
#define QUENDAL_QT_TEST_ADDRTESTUTIL_H

#ifndef Q_MOC_RUN
#include <addresstype.h>
#include <key_io.h>
#include <uint256.h>
#endif

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <qrencode.h>

#include <cstdint>
#include <functional>
#include <vector>

// Helpers of the address book, receive page and QR code tests.

//! An address of no wallet here, of key-hash or segwit kind, from one repeated byte.
inline QString ForeignAddress(uint8_t fill, bool key_hash = false)
{
    const Blob160 hash{std::vector<uint8_t>(20, fill)};
    const AddressDestination dest{key_hash ? AddressDestination{PKHash{hash}} : AddressDestination{WitnessV0KeyHash{hash}}};
    return QString::fromStdString(FormatAddress(dest));
}

//! Fills a file dialog with a directory and a name, as a user types them.
inline void ChooseFile(QFileDialog* dialog, const QString& directory, const QString& name)
{
    dialog->setDirectory(directory);
    // selectFile() keeps a name the dialog filled in itself; the field takes the typed one.
    if (auto* field = dialog->findChild<QLineEdit*>("fileNameEdit")) {
        field->setText(name);
    } else {
        dialog->selectFile(name);
    }
}

//! libqrencode's own matrix for data, row by row: true for a dark module.
inline std::vector<std::vector<bool>> EncoderMatrix(const QString& data)
{
    QRcode* code{QRcode_encodeString(data.toUtf8().constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)};
    std::vector<std::vector<bool>> m;
    if (!code) return m;
    m.assign(code->width, std::vector<bool>(code->width));
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) m[y][x] = code->data[y * code->width + x] & 1;
    }
    QRcode_free(code);
    return m;
}

//! The modules of an n-module code read back from a picture that draws it
//! 300 pixels wide at (left, 0), taking each module's centre.
inline std::vector<std::vector<bool>> ReadModules(const QImage& image, int n, int left)
{
    std::vector<std::vector<bool>> m(n, std::vector<bool>(n));
    const double module{300.0 / (n + 8)};
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const QRgb px{image.pixel(left + static_cast<int>((x + 4.5) * module), static_cast<int>((y + 4.5) * module))};
            m[y][x] = (px & 0xffffff) == 0;
        }
    }
    return m;
}

/** Answers the modal windows that come up, one step each, in order: a step
 *  runs on the topmost modal window when it is of its class and is not the
 *  window the previous step handled (unless the step allows that). A step
 *  may open a nested event loop, in which the next step runs. */
class ModalScript : public QObject
{
public:
    struct Step {
        const char* window_class;
        std::function<void(QWidget*)> act;
        bool same_window{false};
    };
    explicit ModalScript(std::vector<Step> steps) : m_steps{std::move(steps)}
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, &ModalScript::poll);
        m_timer.start();
    }
    bool done() const { return m_next == m_steps.size(); }

private:
    void poll()
    {
        if (done()) return;
        QWidget* top{QApplication::activeModalWidget()};
        if (!top) return;
        const Step& step{m_steps[m_next]};
        if (!top->inherits(step.window_class) || (top == m_last && !step.same_window)) return;
        m_last = top;
        ++m_next;
        // Not from this timer's own call: Qt holds a timer back while its
        // call runs, so a nested loop of the step would never see the next.
        QTimer::singleShot(0, this, [act = step.act, window = QPointer<QWidget>(top)] {
            if (window) act(window);
        });
    }
    std::vector<Step> m_steps;
    size_t m_next{0};
    QWidget* m_last{nullptr};
    QTimer m_timer;
};

//! A step that notes a message box's text and presses its OK button.
inline ModalScript::Step NoteMessage(QString& text)
{
    return {"QMessageBox", [&text](QWidget* w) {
                auto* box{static_cast<QMessageBox*>(w)};
                text = box->text();
                box->button(QMessageBox::Ok)->click();
            }};
}

#endif // QUENDAL_QT_TEST_ADDRTESTUTIL_H
