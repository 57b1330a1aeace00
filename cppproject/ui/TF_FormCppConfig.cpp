/*
 * Builds and runs the Config dialog. The constructor lays out six tabbed pages and then the
 * buttons. The first show fills the port, line and time-out controls from the settings, and OK
 * stores only the active page while the caller writes the rest through WriteSettings. The
 * variables grid, the three script memos and the tool-chain path move to and from configuration
 * files through SaveConfigTo and LoadConfigFrom, which touch only the controls. The settings
 * pointers must be set before the first show, because the settings are read only then.
 */
#include "TF_FormCppConfig.h"

#include <Qsci/qsciscintilla.h>

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "TF_CppPrjDataModule.h"
#include "TF_ViewPart.h"
#include "uCppBuild.h"
#include "uCppConfigFile.h"
#include "uKLTFile.h"
#include "uKLTPorts.h"
#include "uKLTString.h"
#include "uKLTUserSys.h"
#include "uStringList.h"

namespace {

// Help box under a page. Links are not followed, and the height is capped at 110 so the editor
// above keeps most of the page.
QTextBrowser* Help(const QString& html) {
  auto* h = new QTextBrowser;
  h->setHtml(html);
  h->setOpenLinks(false);
  h->setMaximumHeight(110);
  return h;
}

// Editor for a script or the makefile: a fixed-pitch font and no wrapping keep columns and
// tab-indented make rules lined up.
QPlainTextEdit* Memo(const char* name) {
  auto* m = new QPlainTextEdit;
  m->setObjectName(name);
  m->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  m->setLineWrapMode(QPlainTextEdit::NoWrap);
  m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return m;
}

// The main widget gets stretch 1, so it takes whatever height the help box leaves; help may be
// null.
QWidget* Page(QWidget* main, QWidget* help) {
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);
  l->addWidget(main, 1);
  if (help) l->addWidget(help);
  return page;
}

// Fills a combo box whose item data differs from its text, then preselects by index: cbBaud with
// selected 2 shows "2400" and carries data 5.
QComboBox* List(const char* name, std::initializer_list<std::pair<const char*, int>> items, int selected) {
  auto* c = new QComboBox;
  c->setObjectName(name);
  for (const auto& [text, object] : items) c->addItem(text, object);
  c->setCurrentIndex(selected);
  return c;
}

// With no entry carrying value, findData gives -1, which leaves the box without a selection, so
// the matching ...Value getter then returns -1.
void SelectByObject(QComboBox* c, int value) { c->setCurrentIndex(c->findData(value)); }

// Tool tip for the variables grid. Each name is padded to 20 columns so the descriptions line up:
// "TF_SOURCE_FILES" (15 characters) gets 5 spaces. Rows whose text contains "implies" get a second
// line, indented by 20 spaces, with the warning about spaces.
std::string GridHint() {
  const char* const rows[][2] = {
      {"TF_AVRDIR", "default avr path as defined in config window"},
      {"TF_PRGDIR", "TarvoFlash program directory"},
      {"TF_PRJDIR", "current project directory"},
      {"TF_PROJECT", "actual project name without extension"},
      {"TF_SOURCE_FILES", "all sourcefiles separated by space; this implies"},
      {"TF_ASM_SRC_FILES", "all assembler sourcefiles separated by space; this implies"},
  };
  std::string hint;
  for (const auto& r : rows) {
    if (!hint.empty()) hint += "\n";
    std::string name = r[0];
    name.resize(20, ' ');
    hint += name + r[1];
    if (std::string(r[1]).find("implies") != std::string::npos)
      hint += "\n" + std::string(20, ' ') + "you must not use spaces in path or filename!!";
  }
  return hint;
}

}  // namespace

// CR LF must be replaced before a lone CR, because the other order would turn each CR LF into two
// LFs and double every line break: "a\r\nb\rc" becomes "a\nb\nc".
void SetMemoText(QPlainTextEdit* memo, const std::string& text) {
  std::string t = text;
  ReplaceAll("\r\n", "\n", t);
  ReplaceAll("\r", "\n", t);
  memo->setPlainText(QString::fromStdString(t));
}

// Every LF becomes CR LF, so "make all\necho done\n" comes back as "make all\r\necho done\r\n".
std::string MemoText(const QPlainTextEdit* memo) {
  std::string t = memo->toPlainText().toStdString();
  ReplaceAll("\n", "\r\n", t);
  return t;
}

bool BrowseForFolder(QWidget* owner, const std::string& title, const std::string& root, std::string& displayName,
                     int flags, std::string& path) {
  QFileDialog dlg(owner, QString::fromStdString(title));
  dlg.setFileMode((flags & 2) ? QFileDialog::AnyFile : QFileDialog::Directory);
  if (!(flags & 2)) dlg.setOption(QFileDialog::ShowDirsOnly, true);
  dlg.setOption(QFileDialog::ReadOnly, !(flags & 1));
  const std::string start = !root.empty() ? root : path;
  if (!start.empty()) {
    const QFileInfo info(QString::fromStdString(start));
    // A folder opens itself; anything else, including a path that does not exist, opens its parent
    // folder, so "/opt/avr/bin/gcc" starts in "/opt/avr/bin".
    if (info.isDir())
      dlg.setDirectory(info.absoluteFilePath());
    else
      dlg.setDirectory(info.absolutePath());
  }
  // On cancel or an empty selection, both out-parameters stay as they were.
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
  const QString picked = dlg.selectedFiles().first();
  path = picked.toStdString();
  // The last part of the picked path: "/opt/avr" gives "avr".
  displayName = QFileInfo(picked).fileName().toStdString();
  return true;
}

// The tab widget must exist before the Build steps, which add their pages to it in tab order.
// BuildButtons runs last because it connects btBrowsePath from the Variables page and puts pcPages
// into the dialog's layout.
TFormCppConfig::TFormCppConfig(QWidget* parent) : QDialog(parent) {
  setObjectName("FormCppConfig");
  setWindowTitle("Config");
  setFixedSize(773, 542);
  // Fixed size, and no context help button in the title bar.
  setWindowFlags((windowFlags() | Qt::MSWindowsFixedSizeDialogHint) & ~Qt::WindowContextHelpButtonHint);

  pcPages = new QTabWidget(this);
  pcPages->setObjectName("pcPages");
  pcPages->setDocumentMode(true);
  BuildAuxPage();
  BuildVariablesPage();
  BuildTextPages();
  BuildButtons();
  // Starts on the first page; the stored page is applied on the first show.
  pcPages->setCurrentIndex(0);
}

// "Aux": the terminal's and oscilloscope's port.
void TFormCppConfig::BuildAuxPage() {
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);
  l->addWidget(new QLabel("Select the COM Port to use with Oszilliscope and Terminal. Default values are 2400, N, 8, 1"));
  l->addWidget(new QLabel("An open Term or Oszi takes a new port at once when this dialog ends with OK."));
  auto* grid = new QGridLayout;
  sedComPortNum = new QComboBox;
  sedComPortNum->setObjectName("sedComPortNum");
  sedComPortNum->setToolTip("Select com port");
  sedComPortNum->setSizeAdjustPolicy(QComboBox::AdjustToContents);  // the device is part of the choice
  lblComPortNum = new QLabel("Port COM");
  lblComPortNum->setBuddy(sedComPortNum);
  // Each box shows the usual number but carries a different object as its data; that data is what
  // the getters return and what gets stored. The preselections are 2400, 8 data bits and 1 stop
  // bit.
  cbBaud = List("cbBaud", {{"600", 3}, {"1200", 4}, {"2400", 5}, {"4800", 6}, {"9600", 7}}, 2);
  cbDBits = List("cbDBits", {{"7", 3}, {"8", 4}}, 1);
  cbSBit = List("cbSBit", {{"1", 0}, {"2", 2}}, 0);
  grid->addWidget(lblComPortNum, 0, 0);
  grid->addWidget(sedComPortNum, 0, 1);
  grid->addWidget(new QLabel("Baud"), 1, 0);
  grid->addWidget(cbBaud, 1, 1);
  grid->addWidget(new QLabel("Data Bits"), 2, 0);
  grid->addWidget(cbDBits, 2, 1);
  grid->addWidget(new QLabel("Stop Bits"), 3, 0);
  grid->addWidget(cbSBit, 3, 1);
  // The empty third column takes the extra width, so the boxes keep their own size.
  grid->setColumnStretch(2, 1);
  l->addLayout(grid);
  l->addStretch(1);
  pcPages->addTab(page, "Aux");
}

// "Variables": the tool-chain folder, the time-out and the user variables.
void TFormCppConfig::BuildVariablesPage() {
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("AVR path"));
  edAVRPath = new QLineEdit;
  edAVRPath->setObjectName("edAVRPath");
  row->addWidget(edAVRPath, 1);
  btBrowsePath = new QPushButton("...");
  btBrowsePath->setObjectName("btBrowsePath");
  btBrowsePath->setFixedWidth(30);
  row->addWidget(btBrowsePath);
  row->addSpacing(20);
  row->addWidget(new QLabel("Timeout"));
  sedMakeTimeout = new QSpinBox;
  sedMakeTimeout->setObjectName("sedMakeTimeout");
  // The range bounds what the user can enter; 30 shows whenever no time-out is read.
  sedMakeTimeout->setRange(kMinExecTimeout, kMaxExecTimeout);
  sedMakeTimeout->setValue(30);
  row->addWidget(sedMakeTimeout);
  row->addWidget(new QLabel("[sec]"));
  l->addLayout(row);
  l->addWidget(new QLabel("User Variables"));
  ValueListEditor1 = new QTableWidget(0, 2);
  ValueListEditor1->setObjectName("ValueListEditor1");
  ValueListEditor1->setHorizontalHeaderLabels({"variable", "value"});
  ValueListEditor1->horizontalHeader()->setStretchLastSection(true);
  // The name column starts 200 pixels wide and the value column takes the rest.
  ValueListEditor1->horizontalHeader()->resizeSection(0, 200);
  ValueListEditor1->verticalHeader()->hide();
  ValueListEditor1->setToolTip(QString::fromStdString(GridHint()));
  l->addWidget(ValueListEditor1, 1);
  auto* buttons = new QHBoxLayout;
  btAddVariable = new QPushButton("Add variable");
  btAddVariable->setObjectName("btAddVariable");
  btDeleteVariable = new QPushButton("Delete variable");
  btDeleteVariable->setObjectName("btDeleteVariable");
  buttons->addWidget(btAddVariable);
  buttons->addWidget(btDeleteVariable);
  buttons->addStretch(1);
  l->addLayout(buttons);
  l->addWidget(Help(
      "<p>Define a variable by typing its name in the <b>variable</b> field and its value in the "
      "<b>value</b> field.</p><p>Use it in the two scripts as <b>$VarName</b> and in the makefile as "
      "<b>$(VarName)</b>. A value may refer to other variables as <b>%VarName%</b>.</p>"));
  pcPages->addTab(page, "Variables");
  // The blank row is added with signals blocked, then its name cell is opened for editing;
  // NameEdited checks the name once the edit changes the cell.
  connect(btAddVariable, &QPushButton::clicked, this, [this] {
    AddVariableRow({}, {});
    ValueListEditor1->setCurrentCell(ValueListEditor1->rowCount() - 1, 0);
    ValueListEditor1->editItem(ValueListEditor1->item(ValueListEditor1->rowCount() - 1, 0));
  });
  connect(btDeleteVariable, &QPushButton::clicked, this, [this] {
    // With no current row, currentRow is -1 and nothing is removed.
    if (ValueListEditor1->currentRow() >= 0) ValueListEditor1->removeRow(ValueListEditor1->currentRow());
  });
  // Only cell changes made outside a QSignalBlocker reach NameEdited.
  connect(ValueListEditor1, &QTableWidget::cellChanged, this, &TFormCppConfig::NameEdited);
}

// The two scripts, the makefile and the template, each with its help.
void TFormCppConfig::BuildTextPages() {
  memoMakeAllScript = Memo("memoMakeAllScript");
  pcPages->addTab(Page(memoMakeAllScript,
                       Help("<p>This script runs when the <b>Make all</b> button of the C/C++ view is pressed. "
                            "It is a sh script and may hold any further commands.</p>"
                            "<p>Use variables as <b>$VarName</b>.</p>")),
                  "Make all");
  memoMakeCleanScript = Memo("memoMakeCleanScript");
  pcPages->addTab(Page(memoMakeCleanScript,
                       Help("<p>This script runs when the <b>Make clean</b> button of the C/C++ view is pressed. "
                            "It is a sh script and may hold any further commands.</p>"
                            "<p>Use variables as <b>$VarName</b>.</p>")),
                  "Make clean");
  memoMakefile = Memo("memoMakefile");
  pcPages->addTab(Page(memoMakefile, Help("<p>The makefile of every build. Use variables as <b>$(VarName)</b>; "
                                          "folders as quoted shell expansions (<b>\"$$TF_PRGDIR/include\"</b>).</p>")),
                  "Make file");
  memoCppTemplate = new QsciScintilla;
  memoCppTemplate->setObjectName("memoCppTemplate");
  // A lexer of its own: a lexer serves one editor at a time.
  memoCppTemplate->setLexer(new TAdvCSharpMemoStyler(memoCppTemplate));
  pcPages->addTab(Page(memoCppTemplate, Help("<p>The <b>New (template)</b> button of the C/C++ view starts new "
                                             "files with this template.</p>")),
                  "C++ template");
}

// Save and load under the pages, OK and Cancel under them.
void TFormCppConfig::BuildButtons() {
  btOK = new QPushButton("OK");
  btOK->setObjectName("btOK");
  // Enter in the dialog triggers OK.
  btOK->setDefault(true);
  btCancel = new QPushButton("Cancel");
  btCancel->setObjectName("btCancel");
  btSaveConfig = new QPushButton("Save Config");
  btSaveConfig->setObjectName("btSaveConfig");
  btLoadConfig = new QPushButton("Load Config");
  btLoadConfig->setObjectName("btLoadConfig");

  // Installing the layout on the dialog reparents pcPages and the buttons to it.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pcPages, 1);
  auto* configRow = new QHBoxLayout;
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  // The line stretches, so the two config buttons sit at the right.
  configRow->addWidget(line, 1);
  configRow->addWidget(btSaveConfig);
  configRow->addWidget(btLoadConfig);
  layout->addLayout(configRow);
  auto* okRow = new QHBoxLayout;
  okRow->addStretch(1);
  okRow->addWidget(btOK);
  okRow->addWidget(btCancel);
  layout->addLayout(okRow);

  connect(btOK, &QPushButton::clicked, this, &TFormCppConfig::btOKClick);
  // Cancel writes nothing, so the stored page and settings stay as they were.
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btBrowsePath, &QPushButton::clicked, this, &TFormCppConfig::btBrowsePathClick);
  connect(btSaveConfig, &QPushButton::clicked, this, &TFormCppConfig::btSaveConfigClick);
  connect(btLoadConfig, &QPushButton::clicked, this, &TFormCppConfig::btLoadConfigClick);
}

TFormCppConfig::~TFormCppConfig() = default;

// After this, ReadDialogSettings returns at once and OK no longer stores the page.
void TFormCppConfig::ReleaseReferences() {
  m_ini = nullptr;
  m_iniManager = nullptr;
}

// Signals are blocked so the insertion does not run NameEdited. The name is also kept under
// UserRole as the last accepted name, which NameEdited puts back when a later edit is refused.
void TFormCppConfig::AddVariableRow(const QString& name, const QString& value) {
  const QSignalBlocker block(ValueListEditor1);
  const int row = ValueListEditor1->rowCount();
  ValueListEditor1->insertRow(row);
  auto* n = new QTableWidgetItem(name);
  n->setData(Qt::UserRole, name);
  ValueListEditor1->setItem(row, 0, n);
  ValueListEditor1->setItem(row, 1, new QTableWidgetItem(value));
}

// Names stay unique: a name that another row holds already is refused.
void TFormCppConfig::NameEdited(int row, int column) {
  // Only the name column is checked; values may repeat.
  if (column != 0) return;
  QTableWidgetItem* item = ValueListEditor1->item(row, 0);
  if (!item) return;
  const QString name = item->text();
  for (int r = 0; r < ValueListEditor1->rowCount(); ++r) {
    if (r == row) continue;
    const QTableWidgetItem* other = ValueListEditor1->item(r, 0);
    // Empty names never clash, so several blank rows may exist; VariablesText drops them.
    if (other && !name.isEmpty() && other->text() == name) {
      // Blocked so that restoring the text does not emit cellChanged and run this check again.
      // Example: with rows A, B and NOVALUE, typing A into row 1 finds row 0 and puts B back.
      const QSignalBlocker block(ValueListEditor1);
      item->setText(item->data(Qt::UserRole).toString());
      return;
    }
  }
  const QSignalBlocker block(ValueListEditor1);
  // An accepted name becomes the one to restore on the next refused edit.
  item->setData(Qt::UserRole, name);
}

std::string TFormCppConfig::VariablesText() const {
  std::string s;
  for (int r = 0; r < ValueListEditor1->rowCount(); ++r) {
    const QTableWidgetItem* n = ValueListEditor1->item(r, 0);
    const QTableWidgetItem* v = ValueListEditor1->item(r, 1);
    const std::string name = n ? n->text().toStdString() : std::string();
    if (name.empty()) continue;
    // A row without a value item still yields "NAME=".
    s += name + "=" + (v ? v->text().toStdString() : std::string()) + "\r\n";
  }
  return s;
}

void TFormCppConfig::SetVariablesText(const std::string& text) {
  {
    const QSignalBlocker block(ValueListEditor1);
    // Old rows are removed under a blocker; AddVariableRow blocks signals itself for each new row.
    ValueListEditor1->setRowCount(0);
  }
  for (const std::string& line : SplitLines(text)) {
    if (line.empty()) continue;
    // The line is split at the first '=', so "B=x=y" gives name B and value "x=y". A line without
    // '=' becomes a name with an empty value, because substr(0, npos) is the whole line.
    const size_t eq = line.find('=');
    AddVariableRow(QString::fromStdString(line.substr(0, eq)),
                   eq == std::string::npos ? QString() : QString::fromStdString(line.substr(eq + 1)));
  }
}

// With no selection the data is invalid, which gives -1, and WriteSettings skips -1.
int TFormCppConfig::BaudValue() const { return cbBaud->currentData().isValid() ? cbBaud->currentData().toInt() : -1; }
int TFormCppConfig::DataBitsValue() const {
  return cbDBits->currentData().isValid() ? cbDBits->currentData().toInt() : -1;
}
int TFormCppConfig::StopBitsValue() const {
  return cbSBit->currentData().isValid() ? cbSBit->currentData().toInt() : -1;
}

void TFormCppConfig::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The settings are read only on the first show, so hiding and showing again keeps the user's
  // unsaved edits. m_ini must be set before that first show, because the flag is set even when
  // ReadDialogSettings returns early.
  if (m_shownOnce) return;
  m_shownOnce = true;
  ReadDialogSettings();
}

void TFormCppConfig::ReadDialogSettings() {
  // The settings are the project's registrations (uCppSettings), made at start-up.
  if (!m_ini || !m_iniManager) return;
  ConfigDir = IniConfigDir(m_iniManager.Get());
  int32_t v = 0;
  // Any result other than S_OK shows the first page.
  pcPages->setCurrentIndex(m_ini->ReadInteger(kSetConfigActiveTab, &v) == S_OK ? v : 0);
  // v is preset to 1 before the port read; port 1 is the one chosen when nothing is stored.
  v = 1;
  m_ini->ReadInteger(msComPort, &v);
  // The port in use stays listed: the terminal may hold it open right now.
  sedComPortNum->clear();
  // Each entry's data is the port number taken from its name, so findData(v) below picks the
  // stored port. The stored port is passed in as "COM<v>" so that it is listed.
  for (const std::string& item : PortChoiceList(false, FormatEx("COM%d", v)))
    sedComPortNum->addItem(QString::fromStdString(item), PortNumber(PortChoiceName(item)));
  sedComPortNum->setCurrentIndex(sedComPortNum->findData(v));
  // Each line setting is selected by its data: a stored baud of 7 selects "9600". A value that no
  // entry carries leaves that box without a selection.
  if (m_ini->ReadInteger(msComBaud, &v) == S_OK) SelectByObject(cbBaud, v);
  if (m_ini->ReadInteger(msComDBits, &v) == S_OK) SelectByObject(cbDBits, v);
  if (m_ini->ReadInteger(msComSBit, &v) == S_OK) SelectByObject(cbSBit, v);
  // setValue clamps to the spin box range.
  if (m_ini->ReadInteger(kSetExecTimeout, &v) == S_OK) sedMakeTimeout->setValue(v);
  // The label follows the box's enabled state.
  lblComPortNum->setEnabled(sedComPortNum->isEnabled());
}

void TFormCppConfig::WriteSettings(IIniFileReadWriteAccs* ini) const {
  if (!ini) return;
  // With no port chosen, currentData is invalid and toInt gives 0, so the stored port stays.
  if (const int port = sedComPortNum->currentData().toInt(); port > 0) ini->WriteInteger(msComPort, port);
  if (BaudValue() >= 0) ini->WriteInteger(msComBaud, BaudValue());
  if (DataBitsValue() >= 0) ini->WriteInteger(msComDBits, DataBitsValue());
  if (StopBitsValue() >= 0) ini->WriteInteger(msComSBit, StopBitsValue());
  // The time-out is always written, because the spin box always holds a value.
  ini->WriteInteger(kSetExecTimeout, sedMakeTimeout->value());
}

void TFormCppConfig::btOKClick() {
  // Only the active page is stored here; the caller writes the port, line settings and time-out
  // through WriteSettings.
  if (m_ini) m_ini->WriteInteger(kSetConfigActiveTab, pcPages->currentIndex());
  accept();
}

void TFormCppConfig::btBrowsePathClick() {
  std::string path = edAVRPath->text().toStdString();
  // References to environment variables are expanded and the result is made absolute, so
  // "%TF_TEST_AVR%/tools" presets the tools folder under that variable's value. An empty edit
  // stays empty rather than becoming the working folder.
  path = ExpandEnvVars(path, true);
  if (!path.empty()) path = QFileInfo(QString::fromStdString(path)).absoluteFilePath().toStdString();
  bool picked = false;
  // A set ChooseFolder replaces the folder dialog; flags 0 offers folders only.
  if (ChooseFolder) {
    picked = ChooseFolder("AVR path", path);
  } else {
    std::string display;
    picked = BrowseForFolder(this, "AVR path", {}, display, 0, path);
  }
  // The edit changes only when a folder was picked.
  if (picked) edAVRPath->setText(QString::fromStdString(path));
}

bool TFormCppConfig::SaveConfigTo(const std::string& fileName) {
  ComPtr<ICppConfig> c;
  // A fresh configuration object is filled from the controls and written whole.
  NewCppConfig(c.Put());
  SetConfigTexts(c.Get(), {edAVRPath->text().toStdString(), VariablesText(), MemoText(memoMakeAllScript),
                           MemoText(memoMakeCleanScript), MemoText(memoMakefile)});
  const HRESULT hr = WriteConfigFile(c.Get(), fileName);
  if (hr != S_OK) {
    // E_INVALIDARG means a text is too long for the file; any other failure is reported as a write
    // failure.
    const char* why = hr == E_INVALIDARG ? "a text is longer than a configuration file can hold (65,534 bytes)"
                                         : "the file cannot be written";
    const std::string text = "The configuration was not saved to\n" + fileName + "\nbecause " + why + ".";
    // A set ShowMessage receives the text instead of a message box being shown.
    if (ShowMessage)
      ShowMessage(text);
    else
      QMessageBox::warning(this, "Save Config", QString::fromStdString(text));
    return false;
  }
  // Only a successful save is remembered.
  LastConfigFile = fileName;
  return true;
}

bool TFormCppConfig::LoadConfigFrom(const std::string& fileName) {
  ComPtr<ICppConfig> c;
  NewCppConfig(c.Put());
  // The file is read into a fresh object before any control is touched, which is why a failed load
  // changes nothing. The settings file and the serial controls are not touched at all.
  if (ReadConfigFile(c.Get(), fileName) != S_OK) return false;
  const TCppConfigTexts t = GetConfigTexts(c.Get());
  edAVRPath->setText(QString::fromStdString(t.AvrPath));
  SetVariablesText(t.Variables);
  SetMemoText(memoMakeAllScript, t.MakeAll);
  SetMemoText(memoMakeCleanScript, t.MakeClean);
  SetMemoText(memoMakefile, t.Makefile);
  LastConfigFile = fileName;
  return true;
}

namespace {
// Returns the chosen path, or an empty string on cancel, which the callers treat as nothing to do.
// Saving allows a new name and adds .tfcfg when none is typed; loading requires an existing file.
std::string RunConfigDialog(QWidget* parent, bool save, const std::string& dir) {
  QFileDialog dlg(parent, save ? "Save Config" : "Load Config", QString::fromStdString(dir),
                  "TarvoFlash Config (*.tfcfg)");
  dlg.setDefaultSuffix("tfcfg");
  dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().first().toStdString();
}
}  // namespace

void TFormCppConfig::btSaveConfigClick() {
  const std::string file = ChooseConfigFile ? ChooseConfigFile(true) : RunConfigDialog(this, true, ConfigDir);
  if (!file.empty()) SaveConfigTo(file);
}

void TFormCppConfig::btLoadConfigClick() {
  const std::string file = ChooseConfigFile ? ChooseConfigFile(false) : RunConfigDialog(this, false, ConfigDir);
  if (!file.empty()) LoadConfigFrom(file);
}
