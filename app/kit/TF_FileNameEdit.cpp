/*
 * Puts a line edit beside a small browse button that calls Browse. Browse either asks the Chooser
 * function or opens an open-file dialog for .hex files. Either way, an accepted name is written
 * into the edit and DialogExit reports the outcome. An event filter on the edit emits EditExit
 * whenever the edit loses focus.
 */
#include "TF_FileNameEdit.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

#include "TF_Modal.h"

TFileNameEdit::TFileNameEdit(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(1);
  m_edit = new QLineEdit(this);
  m_edit->setObjectName("edFileNameEdit");
  m_edit->setPlaceholderText("select a file");
  m_browse = new QToolButton(this);
  m_browse->setObjectName("edFileNameBrowse");
  m_browse->setText(QString::fromUtf8("\u2026"));
  m_browse->setToolTip("Browse for file");
  m_browse->setFixedWidth(18);
  row->addWidget(m_edit, 1);
  row->addWidget(m_browse);
  m_edit->installEventFilter(this);
  connect(m_browse, &QToolButton::clicked, this, &TFileNameEdit::Browse);
}

std::string TFileNameEdit::FileName() const { return m_edit->text().toStdString(); }

void TFileNameEdit::SetFileName(const std::string& name) { m_edit->setText(QString::fromStdString(name)); }

void TFileNameEdit::CaretToEnd() { m_edit->setCursorPosition(static_cast<int>(m_edit->text().size())); }

void TFileNameEdit::Browse() {
  // A set Chooser replaces the dialog completely, and DialogExit is emitted before Browse returns.
  // A refusal leaves the text unchanged.
  if (Chooser) {
    std::string chosen;
    const bool ok = Chooser(chosen);
    if (ok) SetFileName(chosen);
    emit DialogExit(ok);
    return;
  }
  // Parented to the top-level window; a non-empty current text is preselected, so the dialog opens
  // on that file.
  auto* dlg = new QFileDialog(window(), "Flash file", QString::fromStdString(m_initialDir), "Flash file (*.hex)");
  dlg->setAcceptMode(QFileDialog::AcceptOpen);
  dlg->setFileMode(QFileDialog::ExistingFile);
  dlg->setDefaultSuffix("hex");
  if (!m_edit->text().isEmpty()) dlg->selectFile(m_edit->text());
  ShowModal(dlg, [this, dlg](int result) {
    // An accepted dialog with no selected file counts as a refusal.
    const bool ok = result == QDialog::Accepted && !dlg->selectedFiles().isEmpty();
    if (ok) SetFileName(dlg->selectedFiles().front().toStdString());
    emit DialogExit(ok);
  });
}

bool TFileNameEdit::eventFilter(QObject* watched, QEvent* e) {
  if (watched == m_edit && e->type() == QEvent::FocusOut) emit EditExit();
  // The base filter returns false here, so the edit still handles its own focus-out.
  return QWidget::eventFilter(watched, e);
}
