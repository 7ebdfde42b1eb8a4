#pragma once

#include "platform/LocalInterface.h"
#include "tools/IpMonitor.h"
#include "tools/IpMonitorReceiver.h"
#include "tools/PacketLineFormatter.h"
#include "ui/kit/CCommonDlg.h"

#include <optional>
#include <string>
#include <vector>

class CColorListBox;
class QLabel;
class QLineEdit;
class QTableWidget;

// "IP数据包监听": logs every IPv4 packet to or from this machine for some seconds, then
// counts them per (source, destination, protocol). The run belongs to the monitor, not to
// the window: it outlives the window, and the window opened last gets the rest of it.
class CIpMonitorDlg : public CCommonDlg, public IpMonitorReceiver
{
    Q_OBJECT

public:
    explicit CIpMonitorDlg(QWidget* parent = nullptr, IpMonitor& monitor = IpMonitor::Instance());
    ~CIpMonitorDlg() override;

    int GetTemplateId() const override { return DialogId::IpMonitor; }

    // Replaces the interface found at set-up (none: a start fails as a capture would).
    void SetLocalInterface(std::optional<LocalInterface> local);

    static constexpr int kMinSeconds = 1;
    static constexpr int kMaxSeconds = 65535;
    static constexpr int kDefaultSeconds = 10;
    // The log keeps this many lines, the oldest going first: full, it takes some 25 MB
    // (color_list_bench --limited), however long the capture runs.
    static constexpr int kMaxLogLines = 200000;

    // Called on the capture thread.
    void OnMonitorPackets(std::vector<CapturedPacket> packets) override;
    void OnMonitorEnd(std::vector<PacketStat> statistics, PacketSource::Counters capture) override;
    void OnMonitorError() override;

protected:
    void OnInitDialog();
    void OnStartMonitor();
    void OnSaveLog();
    void OnSaveStatistics();

private:
    void CreateControls();
    // False, after saying why, when the duration field holds no valid duration.
    bool ReadSeconds(int& seconds);
    void AddPacketLines(const std::vector<CapturedPacket>& packets);
    void ShowEnd(const std::vector<PacketStat>& statistics);
    void ShowCaptureError();
    void ShowDropped(qint64 dropped);
    void SaveText(const QString& proposedName, const std::string& text);

    IpMonitor& m_monitor;
    std::optional<LocalInterface> m_local;
    PacketLineFormatter m_formatter;

    QLineEdit* m_editHostName = nullptr;
    QLineEdit* m_editLocalAddress = nullptr;
    QLineEdit* m_editSeconds = nullptr;
    CColorListBox* m_listLog = nullptr;
    QLabel* m_labelDropped = nullptr;
    QTableWidget* m_listStatistics = nullptr;
};
