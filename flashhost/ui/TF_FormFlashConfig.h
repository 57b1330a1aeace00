// The modal dialog "Flash config": pick the flash driver, add a driver script for the
// selected plug-in or delete one, and edit the active driver's parameters in a panel
// built at run time from the driver's parameter elements.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ComBase.h"
#include "uFlashDriver.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QTextEdit;
struct IFlashDrivers;
struct IIniFileReadWriteAccs;

// The settings index under which the main window keeps the list position of the
// selected flash driver.
inline constexpr int32_t FlashToolSelectSetting = 13;

// A parameter element fetched from a driver, owning its strings.
class TOwnedConfigElem {
 public:
  TOwnedConfigElem() = default;
  ~TOwnedConfigElem() { Clear(); }
  TOwnedConfigElem(const TOwnedConfigElem&) = delete;
  TOwnedConfigElem& operator=(const TOwnedConfigElem&) = delete;

  TConfigElem& Get() { return m_elem; }
  const TConfigElem& Get() const { return m_elem; }
  // Frees the strings and zeroes the record.
  void Clear();
  // Replaces one string field with a copy of Utf8.
  static void Assign(BSTR& Field, std::string_view Utf8);

 private:
  TConfigElem m_elem{};
};

class TFormFlashConfig : public QDialog {
  Q_OBJECT

 public:
  explicit TFormFlashConfig(QWidget* parent = nullptr);
  ~TFormFlashConfig() override;

  // Set by the main window before the dialog is shown.
  void SetDrivers(IFlashDrivers* Drivers);
  void SetSettings(IIniFileReadWriteAccs* Settings);
  // Drops both references (the window does so before freeing the dialog).
  void ReleaseReferences();

  // The fixed controls.
  QComboBox* cbFlashConfig() const { return m_cbFlashConfig; }
  QPushButton* btAddFLS() const { return m_btAddFLS; }
  QPushButton* btDelFLS() const { return m_btDelFLS; }
  QLabel* RTFLabel1() const { return m_rtfLabel1; }
  QWidget* pnlConfigUI() const { return m_pnlConfigUI; }
  QTextEdit* memoGlobalRTFDescription() const { return m_memoDescription; }
  QPushButton* btOk() const { return m_btOk; }
  QPushButton* btCancel() const { return m_btCancel; }

  // The generated setting controls in creation order: the editing widget (a line edit,
  // a file-name edit, a spin box or a combo box), its label and its element.
  int SettingCount() const { return static_cast<int>(m_settings.size()); }
  QWidget* SettingControl(int i) const;
  QLabel* SettingLabel(int i) const;
  const TConfigElem& SettingElem(int i) const;

  // What the dialog asks and tells the user goes through these; the window points them
  // at its own boxes, tests answer them. InputQuery returns false when cancelled;
  // ChooseFile returns false when the file dialog was cancelled.
  std::function<bool(const std::string& Caption, const std::string& Prompt, std::string& Value)> InputQuery;
  std::function<void(const std::string& Text, const std::string& Caption)> ShowMessage;
  std::function<bool(const std::string& Title, const std::string& StartName, std::string& Chosen)> ChooseFile;

  // The dialog's handlers, callable as the user's actions would call them.
  void FormShow();
  void cbFlashConfigChange();
  void btAddFLSClick();
  void btDelFLSClick();
  void btOkClick();
  void FillDriverList();
  void BuildDriverSettingsUi();
  void ClearDriverSettingsUi();
  bool ApplyDriverSettings();
  void UpdateScriptButtons();
  std::string ProposeScriptName();
  static std::string StripLineBreaks(std::string_view Text);

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  struct TSetting;
  ComPtr<IFlashDriver> ActiveDriver() const;
  void AddSetting(std::unique_ptr<TOwnedConfigElem> elem, int& y);
  void FitLabels();
  void DriverSettingChange(TSetting& s);
  void ShowDescription(const TConfigElem& elem);
  void BrowseFor(TSetting& s);
  // Runs a handler so that nothing it throws leaves the dialog: the user is told.
  template <class F>
  void Guarded(const char* what, F&& f);
  void Tell(const std::string& text, const std::string& caption);
  std::string SelectedText() const;
  int ReadSelectSetting() const;

  ComPtr<IFlashDrivers> m_drivers;
  ComPtr<IIniFileReadWriteAccs> m_settings_ini;
  std::vector<std::unique_ptr<TSetting>> m_settings;

  QComboBox* m_cbFlashConfig;
  QPushButton* m_btAddFLS;
  QPushButton* m_btDelFLS;
  QLabel* m_rtfLabel1;
  QScrollArea* m_scroll;
  QWidget* m_pnlConfigUI;
  QTextEdit* m_memoDescription;
  QPushButton* m_btOk;
  QPushButton* m_btCancel;
};
