// The modal build configuration dialog "Config": the terminal's port settings, the
// tool-chain folder, the make time-out, the user variables, the two scripts, the
// makefile and the template of new files; configuration files are saved and loaded here.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "ComBase.h"
#include "uCppSettings.h"
#include "uIniFile.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QsciScintilla;

// The folder picker: Path is the preset and, when the user picks a folder (true), the
// picked folder; DisplayName its last part. Flags bit 0 allows typing a name, bit 1
// shows files too. Root, when given, is where browsing starts instead of the preset.
bool BrowseForFolder(QWidget* owner, const std::string& title, const std::string& root, std::string& displayName,
                     int flags, std::string& path);

// The text boxes show LF; the build's texts and files keep CR LF.
void SetMemoText(QPlainTextEdit* memo, const std::string& text);
std::string MemoText(const QPlainTextEdit* memo);

class TFormCppConfig : public QDialog {
  Q_OBJECT

 public:
  explicit TFormCppConfig(QWidget* parent = nullptr);
  ~TFormCppConfig() override;

  // Set by the main window before the dialog is shown, released after.
  void SetIniManager(IIniFileManager* ini) { m_iniManager = ini; }
  void SetIniFile(IIniFileReadWriteAccs* ini) { m_ini = ini; }
  void ReleaseReferences();

  // The grid as NAME=VALUE lines, each ended by CR LF; rows without a name are left out.
  std::string VariablesText() const;
  void SetVariablesText(const std::string& text);
  // The chosen entries' objects: the serial settings' values.
  int BaudValue() const;
  int DataBitsValue() const;
  int StopBitsValue() const;

  // After OK: the port, line settings and time-out into settings 0-3 and 54, where the
  // terminal, the oscilloscope and the build read them. A list without a selection
  // leaves its setting as it is.
  void WriteSettings(IIniFileReadWriteAccs* ini) const;

  // Save Config and Load Config without their file dialogs. A failed save is told in a
  // message box and does not become LastConfigFile; a failed load changes nothing.
  bool SaveConfigTo(const std::string& fileName);
  bool LoadConfigFrom(const std::string& fileName);
  // The configuration file saved or loaded last in this dialog.
  std::string LastConfigFile;
  // Where the file dialogs start (the configuration folder once shown).
  std::string ConfigDir;

  // Stand-ins for the file and folder dialogs (tests); empty: the real ones.
  std::function<std::string(bool save)> ChooseConfigFile;
  std::function<bool(const std::string& title, std::string& path)> ChooseFolder;
  std::function<void(const std::string& text)> ShowMessage;

  QTabWidget* pcPages;
  // The openable COM ports, each with its device; the item's data is the port's number.
  QComboBox* sedComPortNum;
  QLabel* lblComPortNum;
  QComboBox* cbBaud;
  QComboBox* cbDBits;
  QComboBox* cbSBit;
  QLineEdit* edAVRPath;
  QPushButton* btBrowsePath;
  QSpinBox* sedMakeTimeout;
  QTableWidget* ValueListEditor1;
  QPushButton* btAddVariable;
  QPushButton* btDeleteVariable;
  QPlainTextEdit* memoMakeAllScript;
  QPlainTextEdit* memoMakeCleanScript;
  QPlainTextEdit* memoMakefile;
  QsciScintilla* memoCppTemplate;
  QPushButton* btOK;
  QPushButton* btCancel;
  QPushButton* btSaveConfig;
  QPushButton* btLoadConfig;

  void ReadDialogSettings();
  void btOKClick();
  void btBrowsePathClick();
  void btSaveConfigClick();
  void btLoadConfigClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The steps of the constructor: the pages in their order, then the buttons.
  void BuildAuxPage();
  void BuildVariablesPage();
  void BuildTextPages();
  void BuildButtons();
  void AddVariableRow(const QString& name, const QString& value);
  void NameEdited(int row, int column);

  ComPtr<IIniFileManager> m_iniManager;
  ComPtr<IIniFileReadWriteAccs> m_ini;
  bool m_shownOnce = false;
};
