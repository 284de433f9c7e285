// The gateway page of the main panel: one card per configured gateway,
// stacked 10 pixels apart in a scroll area.
#ifndef GATEWAYWINDOW_H
#define GATEWAYWINDOW_H

#include <QWidget>

class QScrollArea;

class GatewayWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int CARD_GAP = 10;

    explicit GatewayWindow(QWidget* parent = nullptr);
    void UpdateGatewayInfo(QString& serverId);

    QScrollArea* m_scrollArea;

public slots:
    void on_widgetSizeChange();

protected:
    void paintEvent(QPaintEvent* event) override;
};

#endif
