#include "TF_CppView.h"

#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QSplitter>
#include <QTabBar>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Actions that only the C/C++ view offers.
const TActionId kCppViewActions[] = {
    acCppPrjNew,    acCppPrjOpen,   acCppPrjSaveAs, acCppPrjAddFile,      acCppPrjRemoveFile,
    acCppPrjClose,  acCppFileNew,   acCppFileNewTemplate, acCppFileLoad,  acCppFileSave,
    acCppFileSaveAs, acCppFilePrint, acCppSearch,   acCppReplace,
};

class TCppViewPart : public TViewPart {
 public:
  void Build(TViewPartHost& host) override {
    m_host = &host;
    QWidget* panel = host.ViewPanel(vmCpp);
    auto* v = new QVBoxLayout(panel);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* tb = new QToolBar("C/C++", panel);
    tb->setObjectName("tbCpp");
    tb->setIconSize(QSize(18, 18));
    tb->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    for (TActionId id : {acCppPrjNew, acCppPrjOpen, acCppPrjSave}) tb->addAction(host.Action(id));
    tb->addSeparator();
    for (TActionId id : {acCppFileNew, acCppFileLoad, acCppFileSave}) tb->addAction(host.Action(id));
    tb->addSeparator();
    for (TActionId id : {acCppCplMake, acCppCplClean, acCppCplDirectFlash}) tb->addAction(host.Action(id));
    tb->addSeparator();
    m_cbCppConfig = new QComboBox(tb);
    m_cbCppConfig->setObjectName("cbCppConfig");
    m_cbCppConfig->setMinimumWidth(160);
    tb->addWidget(m_cbCppConfig);
    v->addWidget(tb);

    auto* split = new QSplitter(Qt::Horizontal, panel);
    split->setObjectName("splitCpp");
    split->setChildrenCollapsible(false);

    auto* nav = new QWidget(split);
    nav->setObjectName("AdvNavBarProject");
    auto* nl = new QVBoxLayout(nav);
    nl->setContentsMargins(0, 0, 0, 0);
    nl->setSpacing(0);
    auto* navTitle = new QLabel(" Project", nav);
    navTitle->setObjectName("lblNavProject");
    QFont bold = navTitle->font();
    bold.setBold(true);
    navTitle->setFont(bold);
    navTitle->setMinimumHeight(22);
    navTitle->setAutoFillBackground(true);
    QPalette np = navTitle->palette();
    np.setColor(QPalette::Window, np.color(QPalette::Window).darker(108));
    navTitle->setPalette(np);
    nl->addWidget(navTitle);
    m_treeProject = new QTreeWidget(nav);
    m_treeProject->setObjectName("AdvTreeListProject");
    m_treeProject->setColumnCount(2);
    m_treeProject->setHeaderHidden(true);
    m_treeProject->setIndentation(19);
    m_treeProject->setColumnHidden(1, true);
    nl->addWidget(m_treeProject);

    m_pnlCppInner = new QWidget(split);
    m_pnlCppInner->setObjectName("pnlCppSource");
    auto* il = new QVBoxLayout(m_pnlCppInner);
    il->setContentsMargins(0, 0, 0, 0);
    il->setSpacing(0);
    m_tabsCppFiles = new QTabBar(m_pnlCppInner);
    m_tabsCppFiles->setObjectName("AdvTabSetCppFiles");
    m_tabsCppFiles->setMovable(true);
    m_tabsCppFiles->setDocumentMode(true);
    m_tabsCppFiles->setExpanding(false);
    il->addWidget(m_tabsCppFiles);

    m_memoCppSource = new QsciScintilla(m_pnlCppInner);
    m_memoCppSource->setObjectName("memoCppSource");
    m_memoCppSource->setUtf8(true);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_memoCppSource->setFont(fixed);
    m_memoCppSource->setMarginsFont(fixed);
    m_memoCppSource->setMarginType(0, QsciScintilla::NumberMargin);
    m_memoCppSource->setMarginWidth(0, "00000");
    m_memoCppSource->setTabWidth(4);
    m_memoCppSource->setEdgeMode(QsciScintilla::EdgeLine);
    m_memoCppSource->setEdgeColumn(80);
    // Shows a file only once a project has bound it.
    m_memoCppSource->setReadOnly(true);
    il->addWidget(m_memoCppSource, 1);

    m_pnlSearchCppSrc = new QWidget(m_pnlCppInner);
    m_pnlSearchCppSrc->setObjectName("pnlSearchCppSrc");
    m_pnlSearchCppSrc->hide();
    il->addWidget(m_pnlSearchCppSrc);

    split->addWidget(nav);
    split->addWidget(m_pnlCppInner);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({200, 700});
    v->addWidget(split, 1);

    host.SetHandler(acCppEdit, [this] { acCppEditExecute(); });
  }

  void ViewChanging() override {
    m_pnlCppInner->hide();
    m_memoCppSource->hide();
  }

  void ViewShown(int mode) override {
    if (mode != vmCpp) return;
    m_pnlCppInner->show();
    m_memoCppSource->show();
  }

  void UpdateActions() override {
    const bool cppView = m_host->ViewMode() == 4;
    for (TActionId id : kCppViewActions) m_host->EnableAction(id, cppView);
  }

 private:
  void acCppEditExecute() {
    m_host->SetViewMode(vmCpp);
    m_host->UpdateActions();
    m_host->UpdateCaptions();
    if (m_memoCppSource->isVisible()) m_memoCppSource->setFocus();
  }

  TViewPartHost* m_host = nullptr;
  QComboBox* m_cbCppConfig = nullptr;
  QTreeWidget* m_treeProject = nullptr;
  QWidget* m_pnlCppInner = nullptr;
  QTabBar* m_tabsCppFiles = nullptr;
  QsciScintilla* m_memoCppSource = nullptr;
  QWidget* m_pnlSearchCppSrc = nullptr;
};

}  // namespace

std::unique_ptr<TViewPart> NewCppViewPart() { return std::make_unique<TCppViewPart>(); }
