// Base of the upgrade tool's windows: frameless, movable by dragging, an
// optional background image, and closing one never ends the program.
#ifndef FRAMELESSDIALOG_H
#define FRAMELESSDIALOG_H

#include <QDialog>
#include <QPoint>
#include <QString>

class FramelessDialog : public QDialog {
    Q_OBJECT
public:
    explicit FramelessDialog(QWidget* parent, Qt::WindowFlags extra = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void setBackground(const QString& image) { m_background = image; }

private:
    QPoint m_dragOffset;
    bool m_dragging = false;
    QString m_background;
};

#endif
