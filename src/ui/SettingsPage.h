#pragma once
// The 設定 page: the keys no control of the main window shows, which only the file could set
// before (HISTORY, STAMP, PAIRPEER, SENDLIMIT, and each channel's RETRY, BIND, ALLOW, TLS
// keys, FRAME and DECODE). A channel's FRAME, DECODE and TLS keys are checked as the relay
// takes them when the channel opens: its run settings made from the file as it would be,
// and its TLS set-up made from them (the certificate and key, or the trusted certificates,
// read), so that what would keep the channel closed is refused here with the same reason.
// 保存 checks them as kavreld reads them (the same readers, and the settings file's check
// over the file as it would be), refuses with the reason what kavreld would not take as
// written, and otherwise writes them to the settings file and into the window's values, so
// that the window's own writing at its end keeps them. The relay takes them at its next
// 接続; HISTORY and STAMP at the window's next start.
//
// Window's thread only; the values must outlive the page.

#include <QWidget>
#include <string>

#include "relay/SettingsValues.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace kavrel {

class SettingsPage : public QWidget {
  public:
    SettingsPage(SettingsValues& values, std::string settingsPath, QWidget* parent = nullptr);

    // The fields from the file again.
    void Reload();
    // Checked, then written; false, with the reason in Status() and nothing written, when
    // kavreld would not read a field as it stands.
    bool Save();

    QLineEdit* History() const { return history_; }
    QComboBox* Stamp() const { return stamp_; }
    QCheckBox* PairPeer() const { return pairPeer_; }
    QLineEdit* SendLimit() const { return sendLimit_; }
    QLineEdit* Retry(int channel) const { return retry_[channel - 1]; }
    QLineEdit* Bind(int channel) const { return bind_[channel - 1]; }
    QLineEdit* Allow(int channel) const { return allow_[channel - 1]; }
    QCheckBox* Tls(int channel) const { return tls_[channel - 1]; }
    QCheckBox* NoVerify(int channel) const { return noVerify_[channel - 1]; }
    // A TLS key's field by its key's name (CERT, KEY, CA, MINVERSION, CIPHERS,
    // CIPHERSUITES, HANDSHAKELIMIT); null for another name.
    QLineEdit* TlsKey(int channel, const char* key) const;
    QLineEdit* Frame(int channel) const { return frame_[channel - 1]; }
    QLineEdit* Decode(int channel) const { return decode_[channel - 1]; }
    QLabel* Status() const { return status_; }

  private:
    SettingsValues& values_;
    std::string path_;
    QLineEdit* history_ = nullptr;
    QComboBox* stamp_ = nullptr;
    QCheckBox* pairPeer_ = nullptr;
    QLineEdit* sendLimit_ = nullptr;
    QLineEdit* retry_[2] = {};
    QLineEdit* bind_[2] = {};
    QLineEdit* allow_[2] = {};
    QCheckBox* tls_[2] = {};
    QCheckBox* noVerify_[2] = {};
    QLineEdit* tlsKeys_[2][7] = {};
    QLineEdit* frame_[2] = {};
    QLineEdit* decode_[2] = {};
    QLabel* status_ = nullptr;
};

}  // namespace kavrel
