/*
 * A dialog for choosing the active flash driver, editing that driver's parameters, and adding or
 * deleting FLS driver scripts. On a show started by the program, FormShow builds a row for each
 * editable parameter, fills the driver list and activates the stored entry; a description element
 * is converted from HTML to RTF into the memo. Each edit is written into its row's owned element
 * and sent to the driver at once. Ok sends every element again and saves only if all are accepted.
 * Handlers run through Guarded, and the ShowMessage, ChooseFile and InputQuery hooks replace the
 * standard dialogs when set.
 */
#include "TF_FormFlashConfig.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "ComGuard.h"
#include "WideString.h"
#include "uFlashDrivers.h"
#include "uFlashHost.h"
#include "uHtml2RTF.h"
#include "uIniFile.h"
#include "uRtfReader.h"

namespace {

constexpr int kControlLeft = 100;
constexpr int kLabelGap = 4;
constexpr int kTextWidth = 200;
constexpr int kFileWidth = 300;
constexpr int kSpinWidth = 121;
constexpr int kListWidth = 121;
constexpr const char* kCaption = "Flash config";

// Gets the length of the BSTR through BstrView and copies exactly that many UTF-16 units.
QString Q(const char16_t* s) {
  const std::u16string_view v = BstrView(s);
  return QString::fromUtf16(v.data(), static_cast<qsizetype>(v.size()));
}

QString Q(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::string U8(const QString& s) { return s.toStdString(); }

// The lines of a CR LF separated list; the piece after the last line break is a line
// only when it is not empty.
QStringList Lines(const QString& text) {
  // For example, "a\r\nb\r\n" splits into "a", "b" and "", and the empty last piece is dropped. An
  // empty text gives no lines.
  QStringList lines = text.split(QStringLiteral("\r\n"));
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

}  // namespace

// Each string field is set to null as it is freed. Then the whole element is reset to its
// defaults.
void TOwnedConfigElem::Clear() {
  for (BSTR* s : {&m_elem.Caption, &m_elem.Hint, &m_elem.EmptyText, &m_elem.Text, &m_elem.Reserved, &m_elem.Items,
                  &m_elem.Selected})
    SysFreeString(std::exchange(*s, nullptr));
  m_elem = TConfigElem{};
}

// The field receives the new string first, and the old one is freed after that.
void TOwnedConfigElem::Assign(BSTR& Field, std::string_view Utf8) {
  SysFreeString(std::exchange(Field, BstrFromUtf8(Utf8)));
}

// One parameter row. Its signal lambdas hold a reference to this object; because it lives on the
// heap, moving the unique_ptr into m_settings does not move it.
struct TFormFlashConfig::TSetting {
  std::unique_ptr<TOwnedConfigElem> Elem;
  QWidget* Control = nullptr;  // the edit, spin box or combo; a box around edit and button for file names
  QLabel* Label = nullptr;
  QLineEdit* Edit = nullptr;  // text and file-name elements
};

// Builds the fixed-size layout from top to bottom: the driver combo with the script buttons, a
// scroll area for the parameter rows, the description memo, and the Ok and Cancel row.
TFormFlashConfig::TFormFlashConfig(QWidget* parent) : QDialog(parent) {
  setObjectName("FormFlashConfig");
  setWindowTitle(kCaption);
  setFixedSize(484, 491);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QFrame(this);
  top->setFixedHeight(87);
  auto* label1 = new QLabel("Flash driver", top);
  label1->setObjectName("Label1");
  label1->setGeometry(4, 18, 88, 21);
  label1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_cbFlashConfig = new QComboBox(top);
  m_cbFlashConfig->setObjectName("cbFlashConfig");
  m_cbFlashConfig->setGeometry(96, 18, 273, 21);
  m_btAddFLS = new QPushButton("+", top);
  m_btAddFLS->setObjectName("btAddFLS");
  m_btAddFLS->setToolTip("Add new FLS driver script");
  m_btAddFLS->setGeometry(376, 18, 21, 21);
  m_btAddFLS->setAutoDefault(false);
  m_btDelFLS = new QPushButton("-", top);
  m_btDelFLS->setObjectName("btDelFLS");
  m_btDelFLS->setToolTip("Delete selected FLS driver script");
  m_btDelFLS->setGeometry(400, 18, 21, 21);
  m_btDelFLS->setAutoDefault(false);
  QFont minus = m_btDelFLS->font();
  minus.setPixelSize(13);
  m_btDelFLS->setFont(minus);
  m_rtfLabel1 = new QLabel(top);
  m_rtfLabel1->setObjectName("RTFLabel1");
  m_rtfLabel1->setGeometry(24, 48, 345, 33);
  m_rtfLabel1->setText(
      "To add a FLS driver select an existing FLX driver and press '+'.\n"
      "To delete a FLS driver, select the driver and press '-'.");
  QFont help("Arial");
  help.setPointSize(8);
  m_rtfLabel1->setFont(help);
  QPalette helpColors = m_rtfLabel1->palette();
  helpColors.setColor(QPalette::WindowText, QColor(64, 0, 128));
  m_rtfLabel1->setPalette(helpColors);
  column->addWidget(top);

  m_scroll = new QScrollArea(this);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setWidgetResizable(true);
  m_pnlConfigUI = new QWidget;
  m_pnlConfigUI->setObjectName("pnlConfigUI");
  m_scroll->setWidget(m_pnlConfigUI);
  column->addWidget(m_scroll, 1);

  auto* descPanel = new QFrame(this);
  descPanel->setFixedHeight(86);
  auto* descLayout = new QVBoxLayout(descPanel);
  descLayout->setContentsMargins(4, 4, 4, 4);
  m_memoDescription = new QTextEdit(descPanel);
  m_memoDescription->setObjectName("memoGlobalRTFDescription");
  m_memoDescription->setReadOnly(true);
  m_memoDescription->setFrameShape(QFrame::NoFrame);
  descLayout->addWidget(m_memoDescription);
  column->addWidget(descPanel);

  auto* buttons = new QFrame(this);
  buttons->setFixedHeight(41);
  m_btOk = new QPushButton("Ok", buttons);
  m_btOk->setObjectName("btOk");
  m_btOk->setGeometry(128, 8, 98, 25);
  m_btOk->setDefault(true);
  m_btCancel = new QPushButton("Cancel", buttons);
  m_btCancel->setObjectName("btCancel");
  m_btCancel->setGeometry(248, 8, 98, 25);
  m_btCancel->setAutoDefault(false);
  column->addWidget(buttons);

  // Every handler except Cancel runs inside Guarded. Its text names the step in the failure
  // message.
  connect(m_cbFlashConfig, &QComboBox::activated, this,
          [this] { Guarded("Selecting the flash driver", [this] { cbFlashConfigChange(); }); });
  connect(m_btAddFLS, &QPushButton::clicked, this,
          [this] { Guarded("Adding the driver script", [this] { btAddFLSClick(); }); });
  connect(m_btDelFLS, &QPushButton::clicked, this,
          [this] { Guarded("Deleting the driver script", [this] { btDelFLSClick(); }); });
  connect(m_btOk, &QPushButton::clicked, this, [this] { Guarded("Applying the settings", [this] { btOkClick(); }); });
  connect(m_btCancel, &QPushButton::clicked, this, &QDialog::reject);

  // Enter and Escape act as Ok and Cancel wherever the focus is in the dialog.
  qApp->installEventFilter(this);
}

TFormFlashConfig::~TFormFlashConfig() {
  qApp->removeEventFilter(this);
  // The controls hold the elements; free them before the driver goes.
  ClearDriverSettingsUi();
}

void TFormFlashConfig::SetDrivers(IFlashDrivers* Drivers) { m_drivers = ComPtr<IFlashDrivers>(Drivers); }

void TFormFlashConfig::SetSettings(IIniFileReadWriteAccs* Settings) {
  m_settings_ini = ComPtr<IIniFileReadWriteAccs>(Settings);
}

// Clears the rows before dropping both references, the same order the destructor keeps.
void TFormFlashConfig::ReleaseReferences() {
  ClearDriverSettingsUi();
  m_drivers = nullptr;
  m_settings_ini = nullptr;
}

// The at() call throws std::out_of_range for an index past the end. A negative index converts to a
// huge size_t and throws as well.
QWidget* TFormFlashConfig::SettingControl(int i) const { return m_settings.at(static_cast<size_t>(i))->Control; }
QLabel* TFormFlashConfig::SettingLabel(int i) const { return m_settings.at(static_cast<size_t>(i))->Label; }
const TConfigElem& TFormFlashConfig::SettingElem(int i) const {
  return m_settings.at(static_cast<size_t>(i))->Elem->Get();
}

ComPtr<IFlashDriver> TFormFlashConfig::ActiveDriver() const { return ActiveDriverOf(m_drivers.Get()); }

// The reporter builds "<where> failed: <message>", or "<where> failed." when no message is given,
// and shows it under the dialog caption.
template <class F>
void TFormFlashConfig::Guarded(const char* what, F&& f) {
  ComCall(what, std::forward<F>(f), [this](const char* where, const char* message) {
    Tell(std::string(where) + (message ? std::string(" failed: ") + message : std::string(" failed.")), kCaption);
  });
}

// Uses the ShowMessage hook when it is set. Otherwise a modal box shows the text as plain text, so
// markup in a driver's text appears literally.
void TFormFlashConfig::Tell(const std::string& text, const std::string& caption) {
  if (ShowMessage) {
    ShowMessage(text, caption);
    return;
  }
  QMessageBox box(QMessageBox::Information, Q(caption), Q(text), QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// Spontaneous show events come from the window system, for example when a minimised window is
// restored. Only shows started by the program rebuild the dialog.
void TFormFlashConfig::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!e->spontaneous()) Guarded("Opening the flash configuration", [this] { FormShow(); });
}

// The filter is installed on the application, so it sees key presses for every widget. It takes
// only those aimed at this dialog or one of its descendants while the dialog is visible. Return,
// Enter and Escape are consumed there, so no child widget receives them.
bool TFormFlashConfig::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress && isVisible()) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && (w == this || isAncestorOf(w))) {
      const int key = static_cast<QKeyEvent*>(e)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        m_btOk->click();
        return true;
      }
      if (key == Qt::Key_Escape) {
        m_btCancel->click();
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, e);
}

// cbFlashConfigChange does the selecting. It activates the driver named by the entry
// FillDriverList chose and builds that driver's rows again.
void TFormFlashConfig::FormShow() {
  BuildDriverSettingsUi();
  FillDriverList();
  cbFlashConfigChange();
  UpdateScriptButtons();
}

std::string TFormFlashConfig::SelectedText() const {
  return m_cbFlashConfig->currentIndex() < 0 ? std::string() : U8(m_cbFlashConfig->currentText());
}

// Returns 0 when there is no settings store, so the first driver is chosen.
int TFormFlashConfig::ReadSelectSetting() const {
  int32_t index = 0;
  if (m_settings_ini) m_settings_ini->ReadInteger(FlashToolSelectSetting, &index);
  return index;
}

void TFormFlashConfig::FillDriverList() {
  m_cbFlashConfig->clear();
  QStringList names;
  for (const std::string& name : DriverNames(m_drivers.Get())) names.append(Q(name));
  if (names.isEmpty()) {
    m_cbFlashConfig->setEnabled(false);
    m_cbFlashConfig->addItem("<none>");
    m_cbFlashConfig->setCurrentIndex(0);
    return;
  }
  m_cbFlashConfig->setEnabled(true);
  m_cbFlashConfig->addItems(names);
  m_cbFlashConfig->setCurrentIndex(0);
  const int stored = ReadSelectSetting();
  if (stored >= 0 && stored < m_cbFlashConfig->count()) m_cbFlashConfig->setCurrentIndex(stored);
}

void TFormFlashConfig::cbFlashConfigChange() {
  const int index = m_cbFlashConfig->currentIndex();
  if (index < 0 || !m_drivers) return;
  if (SelectDriverByName(m_drivers.Get(), U8(m_cbFlashConfig->itemText(index))) != 0) {
    // The manager has let go of the previous driver: the script buttons follow that.
    UpdateScriptButtons();
    return;
  }
  ComPtr<IFlashDriver> d = ActiveDriver();
  if (!d) return;
  m_cbFlashConfig->setToolTip(Q(DriverDescription(d.Get())));
  // The index is stored before FillDriverList runs. The refill selects the stored index, so this
  // entry stays selected.
  if (m_settings_ini) m_settings_ini->WriteInteger(FlashToolSelectSetting, index);
  BuildDriverSettingsUi();
  FillDriverList();
  UpdateScriptButtons();
}

// Rows are taken from the back one at a time. The widgets are deleted before the setting that owns
// them, so their signals, whose slots reference that setting, are gone by the time it is freed.
void TFormFlashConfig::ClearDriverSettingsUi() {
  m_memoDescription->clear();
  while (!m_settings.empty()) {
    std::unique_ptr<TSetting> s = std::move(m_settings.back());
    m_settings.pop_back();
    delete s->Control;
    delete s->Label;
  }
  m_pnlConfigUI->setMinimumHeight(0);
}

// y is the top of the next row. It starts at 10 and grows by each row's height plus 5, and its
// final value becomes the panel's minimum height so the scroll area can reach every row.
void TFormFlashConfig::BuildDriverSettingsUi() {
  ClearDriverSettingsUi();
  ComPtr<IFlashDriver> d = ActiveDriver();
  if (!d) return;
  int y = 10;
  int32_t count = 0;
  d->GetParamCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    auto elem = std::make_unique<TOwnedConfigElem>();
    // 1 means there is no element with this index: nothing beyond it either.
    if (d->GetParam(i, &elem->Get()) != 0) break;
    // A description element goes to the memo. The four editable kinds each get a row, which owns
    // the element from then on.
    switch (elem->Get().Kind) {
      case ekDescription:
        ShowDescription(elem->Get());
        break;
      case ekText:
      case ekFileName:
      case ekInteger:
      case ekList:
        AddSetting(std::move(elem), y);
        break;
      default:  // ekNone, ekHidden and kinds we do not know get no control
        break;
    }
  }
  FitLabels();
  m_pnlConfigUI->setMinimumHeight(y);
}

void TFormFlashConfig::FitLabels() {
  // Captions are measured at this desktop's fonts: when the longest does not fit left of
  // the controls, the controls' column moves right for it, rows and order unchanged.
  int left = kControlLeft;
  // For example, a caption 120 pixels wide moves the controls to 2 + 120 + 4 = 126. Room is then
  // 484 - 126 - 8 = 350 at the fixed width, so a 300-pixel file row keeps its width. A control is
  // never narrowed below 40.
  for (const auto& s : m_settings) left = std::max(left, 2 + s->Label->sizeHint().width() + kLabelGap);
  const int room = width() - left - 8;
  for (const auto& s : m_settings) {
    QWidget* c = s->Control;
    c->setGeometry(left, c->y(), std::max(std::min(c->width(), room), 40), c->height());
    s->Label->setGeometry(2, c->y(), left - kLabelGap - 2, c->height());
  }
}

// HtmlToRtf throws EHtmlConvertError, a std::runtime_error, for a malformed colour. The memo then
// shows the reason in red instead of the description.
void TFormFlashConfig::ShowDescription(const TConfigElem& elem) {
  std::string rtf;
  try {
    HtmlToRtf(BstrToUtf8(elem.Caption), nullptr, rtf);
  } catch (const std::exception& e) {
    m_memoDescription->clear();
    QTextCharFormat red;
    red.setForeground(QColor(255, 0, 0));
    QTextCursor(m_memoDescription->document())
        .insertText(Q(std::string("The driver's description cannot be shown: ") + e.what()), red);
    return;
  }
  RtfToDocument(rtf, *m_memoDescription->document());
}

// Creates the control and label at row y for one editable element, takes ownership of the element,
// and moves y below the row. Initial values are set before the signals are connected, so filling a
// control sends nothing to the driver. An unexpected kind returns early, and the element is
// dropped with the row.
void TFormFlashConfig::AddSetting(std::unique_ptr<TOwnedConfigElem> elem, int& y) {
  auto s = std::make_unique<TSetting>();
  TSetting& st = *s;
  const TConfigElem& e = elem->Get();
  const QString hint = Q(e.Hint);
  switch (e.Kind) {
    case ekText: {
      auto* edit = new QLineEdit(m_pnlConfigUI);
      edit->setPlaceholderText(Q(e.EmptyText));
      edit->setText(Q(e.Text));
      edit->setGeometry(kControlLeft, y, kTextWidth, edit->sizeHint().height());
      st.Control = st.Edit = edit;
      connect(edit, &QLineEdit::textChanged, this,
              [this, &st] { Guarded("Changing the setting", [&] { DriverSettingChange(st); }); });
      break;
    }
    case ekFileName: {
      auto* box = new QWidget(m_pnlConfigUI);
      auto* row = new QHBoxLayout(box);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(1);
      auto* edit = new QLineEdit(box);
      edit->setPlaceholderText(Q(e.EmptyText));
      edit->setText(Q(e.Text));
      edit->setToolTip(hint);
      auto* browse = new QToolButton(box);
      browse->setText(QString::fromUtf8("\u2026"));
      browse->setToolTip("Browse for file");
      browse->setFixedWidth(18);
      row->addWidget(edit, 1);
      row->addWidget(browse);
      // The edit's preferred height sets the row height. The edit takes all the width not used by
      // the 18-pixel button.
      box->setGeometry(kControlLeft, y, kFileWidth, edit->sizeHint().height());
      st.Control = box;
      st.Edit = edit;
      connect(edit, &QLineEdit::textChanged, this,
              [this, &st] { Guarded("Changing the setting", [&] { DriverSettingChange(st); }); });
      connect(browse, &QToolButton::clicked, this,
              [this, &st] { Guarded("Choosing the file", [&] { BrowseFor(st); }); });
      break;
    }
    case ekInteger: {
      auto* spin = new QSpinBox(m_pnlConfigUI);
      // An inverted range collapses to Min: Min 5 with Max 2 gives 5..5. setValue then clamps the
      // value into the range.
      spin->setRange(e.Min, std::max(e.Min, e.Max));
      spin->setValue(e.Value);
      QPalette pal = spin->palette();
      // The field is drawn in the window colour instead of the usual edit background.
      pal.setColor(QPalette::Base, pal.color(QPalette::Window));
      spin->setPalette(pal);
      spin->setGeometry(kControlLeft, y, kSpinWidth, spin->sizeHint().height());
      st.Control = spin;
      connect(spin, &QSpinBox::valueChanged, this,
              [this, &st] { Guarded("Changing the setting", [&] { DriverSettingChange(st); }); });
      break;
    }
    case ekList: {
      auto* combo = new QComboBox(m_pnlConfigUI);
      const QStringList items = Lines(Q(e.Items));
      combo->addItems(items);
      // indexOf gives -1 when Selected is not among the items, which leaves the combo with no
      // current entry.
      combo->setCurrentIndex(static_cast<int>(items.indexOf(Q(e.Selected))));
      // The drop-down list is at least as wide as its widest entry plus 24 pixels.
      combo->view()->setMinimumWidth(combo->view()->sizeHintForColumn(0) + 24);
      // Wider than its place when an entry would be cut (a port with its device).
      combo->setGeometry(kControlLeft, y, std::max(kListWidth, combo->sizeHint().width()), combo->sizeHint().height());
      st.Control = combo;
      connect(combo, &QComboBox::currentIndexChanged, this,
              [this, &st] { Guarded("Changing the setting", [&] { DriverSettingChange(st); }); });
      break;
    }
    default:
      return;
  }
  st.Control->setToolTip(hint);
  const int height = st.Control->height();
  // The label stands left of the control, vertically centred (FitLabels gives it its
  // width once every caption is known).
  st.Label = new QLabel(m_pnlConfigUI);
  const QString caption = Q(e.Caption);
  const int labelWidth = kControlLeft - kLabelGap - 2;
  st.Label->setText(caption);
  st.Label->setToolTip(hint.isEmpty() ? caption : caption + "\n" + hint);
  st.Label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  st.Label->setGeometry(2, y, labelWidth, height);
  // For a file name, the buddy is the edit inside the box, so the label's shortcut focuses the
  // editable field.
  st.Label->setBuddy(st.Edit ? static_cast<QWidget*>(st.Edit) : st.Control);
  st.Control->show();
  st.Label->show();
  st.Elem = std::move(elem);
  y += height + 5;
  m_settings.push_back(std::move(s));
}

std::string TFormFlashConfig::StripLineBreaks(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// Copies the control's value into the owned element and hands the element to the active driver at
// once. The driver's answer is checked only when Ok sends all elements again.
void TFormFlashConfig::DriverSettingChange(TSetting& s) {
  TConfigElem& e = s.Elem->Get();
  switch (e.Kind) {
    case ekText:
    case ekFileName:
      TOwnedConfigElem::Assign(e.Text, StripLineBreaks(U8(s.Edit->text())));
      break;
    case ekInteger:
      e.Value = static_cast<QSpinBox*>(s.Control)->value();
      break;
    case ekList:
      TOwnedConfigElem::Assign(e.Selected, StripLineBreaks(U8(static_cast<QComboBox*>(s.Control)->currentText())));
      break;
    default:
      return;
  }
  if (ComPtr<IFlashDriver> d = ActiveDriver()) d->SetParam(&e);
}

// The dialog starts in the folder of the current path, if there is one. A cancelled dialog returns
// an empty name and leaves the edit alone. A chosen file goes through setText, whose textChanged
// signal then updates the element and the driver.
void TFormFlashConfig::BrowseFor(TSetting& s) {
  const std::string title = BstrToUtf8(s.Elem->Get().Caption);
  const std::string current = U8(s.Edit->text());
  std::string chosen;
  bool ok;
  if (ChooseFile) {
    ok = ChooseFile(title, current, chosen);
  } else {
    const QString start = current.empty() ? QString() : QFileInfo(Q(current)).absolutePath();
    const QString name = QFileDialog::getOpenFileName(this, Q(title), start);
    ok = !name.isEmpty();
    chosen = U8(name);
  }
  if (ok) s.Edit->setText(Q(chosen));
}

// Sends every element again in row order. The first one refused stops the loop, is named to the
// user and receives the focus if its control is enabled. Returning false keeps the dialog open.
bool TFormFlashConfig::ApplyDriverSettings() {
  ComPtr<IFlashDriver> d = ActiveDriver();
  if (!d) return true;
  for (const auto& s : m_settings) {
    if (d->SetParam(&s->Elem->Get()) != 0) {
      Tell("The driver does not accept the value of \"" + BstrToUtf8(s->Elem->Get().Caption) + "\".", kCaption);
      if (s->Control->isEnabled()) (s->Edit ? static_cast<QWidget*>(s->Edit) : s->Control)->setFocus();
      return false;
    }
  }
  return true;
}

// Without an active driver there is nothing to save, and the dialog just closes. A refused setting
// leaves the dialog open without saving.
void TFormFlashConfig::btOkClick() {
  ComPtr<IFlashDriver> d = ActiveDriver();
  if (!d) {
    accept();
    return;
  }
  if (!ApplyDriverSettings()) return;
  d->SaveConfig();
  accept();
}

// Add is enabled for an active driver whose kind is not 2, and delete only for one whose kind is
// 2. Without an active driver, both are disabled.
void TFormFlashConfig::UpdateScriptButtons() {
  const bool active = static_cast<bool>(ActiveDriver());
  const bool script = active && m_drivers->GetActiveKind() == 2;
  m_btAddFLS->setEnabled(active && !script);
  m_btDelFLS->setEnabled(script);
}

// For example, with "X" selected and three entries, the first proposal is "X FLS3", then "X FLS4"
// while the manager lists that name. After 100000 tries the last name is returned as it is;
// btAddFLSClick checks it again.
std::string TFormFlashConfig::ProposeScriptName() {
  const std::string base = SelectedText() + " FLS";
  int64_t n = m_cbFlashConfig->count();
  std::string name = base + std::to_string(n);
  // A manager that knows every name cannot keep the loop going for ever.
  for (int tries = 0; DriverListed(m_drivers.Get(), name) && tries < 100000; ++tries)
    name = base + std::to_string(++n);
  return name;
}

// Asks until a name is accepted or the user cancels. Each answer is stripped of line breaks and
// trimmed, and an empty or already listed name gets a message and a new proposal. After the script
// is created, the list is rebuilt, the new name is picked by an exact, case-sensitive match, and
// cbFlashConfigChange makes it the active driver.
void TFormFlashConfig::btAddFLSClick() {
  if (m_cbFlashConfig->currentIndex() < 0 || !m_drivers) return;
  std::string name = ProposeScriptName();
  for (;;) {
    bool ok;
    if (InputQuery) {
      ok = InputQuery("Enter the FLS script display name", "Display name", name);
    } else {
      const QString typed = QInputDialog::getText(this, "Enter the FLS script display name", "Display name",
                                                  QLineEdit::Normal, Q(name), &ok);
      name = U8(typed);
    }
    if (!ok) return;
    // A line break would split the name in every driver list.
    name = U8(Q(StripLineBreaks(name)).trimmed());
    if (name.empty()) {
      Tell("The display name must not be empty!", "Driver");
      name = ProposeScriptName();
      continue;
    }
    if (DriverListed(m_drivers.Get(), name)) {
      Tell("The driver " + name + " already exists!", "Driver");
      name = ProposeScriptName();
      continue;
    }
    break;
  }
  // A non-zero result means no script was created, and the dialog stays as it was.
  if (CreateDriverScript(m_drivers.Get(), name) != 0) return;
  BuildDriverSettingsUi();
  FillDriverList();
  const int index = m_cbFlashConfig->findText(Q(name), Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) m_cbFlashConfig->setCurrentIndex(index);
  cbFlashConfigChange();
  UpdateScriptButtons();
}

// Deletes the script of the selected entry. It then rebuilds the rows and the list and activates
// whatever entry FillDriverList selects.
void TFormFlashConfig::btDelFLSClick() {
  if (m_cbFlashConfig->currentIndex() < 0 || !m_drivers) return;
  if (DeleteDriverScript(m_drivers.Get(), SelectedText()) != 0) return;
  BuildDriverSettingsUi();
  FillDriverList();
  cbFlashConfigChange();
  UpdateScriptButtons();
}
