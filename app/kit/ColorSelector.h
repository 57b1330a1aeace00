// A colour drop-down button: a palette of swatches and "More colors..." for any other.
// Colours are $00BBGGRR values like everywhere in the program.
#pragma once

#include <QToolButton>
#include <cstdint>

class TColorSelector : public QToolButton {
  Q_OBJECT

 public:
  explicit TColorSelector(const QString& caption, QWidget* parent = nullptr);

  int32_t SelectedColor() const { return m_color; }
  // Shows the colour without reporting a choice.
  void SetSelectedColor(int32_t bgr);
  // As if the user picked the colour.
  void Choose(int32_t bgr);

 signals:
  void Selected(int32_t bgr);

 private:
  void UpdateSwatch();

  int32_t m_color = 0;
};
