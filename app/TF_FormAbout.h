// The about box with its two pages: about, and the version history.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTextEdit;

// The version texts the about box and the main window show.
struct TProgramVersion {
  std::string ProductName;
  std::string FileVersion;
  std::string LegalCopyright;
};
TProgramVersion ProgramVersion();

// Our own version history, as rich text for the history page.
QString VersionHistoryText();

class TFormAbout : public QDialog {
  Q_OBJECT

 public:
  static constexpr int WheelStep = 20;

  explicit TFormAbout(QWidget* owner);

  void ShowPage(int index);
  int Page() const;

  QStackedWidget* Notebook1() const { return m_notebook; }
  QTextEdit* RichEdit1() const { return m_richEdit; }
  QScrollArea* HistoryBox() const { return m_historyBox; }
  QLabel* HistoryLabel() const { return m_historyLabel; }
  QPushButton* OkButton() const { return m_ok; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void FillAboutText();
  void WatchWheel(QWidget* w);

  QStackedWidget* m_notebook;
  QTextEdit* m_richEdit;
  QScrollArea* m_historyBox;
  QLabel* m_historyLabel;
  QPushButton* m_ok;
};
