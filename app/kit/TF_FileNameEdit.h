// A file-name edit with a browse button beside it, as the flash toolbar shows it.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

class QLineEdit;
class QToolButton;

class TFileNameEdit : public QWidget {
  Q_OBJECT

 public:
  explicit TFileNameEdit(QWidget* parent = nullptr);

  QLineEdit* Edit() const { return m_edit; }
  QToolButton* BrowseButton() const { return m_browse; }

  std::string FileName() const;
  void SetFileName(const std::string& name);
  std::string InitialDir() const { return m_initialDir; }
  void SetInitialDir(const std::string& dir) { m_initialDir = dir; }
  // Keeps the end of a long path in sight.
  void CaretToEnd();

  // Runs the browse dialog; an accepted choice becomes the edit's text.
  void Browse();

  // Chooses the file instead of the dialog (tests): true and the name when chosen.
  std::function<bool(std::string& name)> Chooser;

 signals:
  void DialogExit(bool accepted);
  void EditExit();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QLineEdit* m_edit;
  QToolButton* m_browse;
  std::string m_initialDir;
};
