#include "TF_ScriptView.h"

#include <QAction>
#include <QHBoxLayout>
#include <QTabBar>
#include <QToolBar>
#include <QVBoxLayout>

#include "TF_Icons.h"

namespace {

class TScriptViewPart : public TViewPart {
 public:
  void Build(TViewPartHost& host) override {
    m_host = &host;
    QWidget* panel = host.ViewPanel(vmScript);
    auto* v = new QVBoxLayout(panel);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* tb = new QToolBar("Script", panel);
    tb->setObjectName("tbScript");
    tb->setIconSize(QSize(18, 18));
    tb->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    for (TActionId id : {acScrLoadBubble, acScrSaveBubble, acScrExec, acScrFind}) tb->addAction(host.Action(id));
    ShowNameCaptionsAsIcons(tb);
    v->addWidget(tb);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* strip = new QWidget(panel);
    strip->setObjectName("pnlScrStrip");
    strip->setFixedWidth(24);
    row->addWidget(strip);
    auto* col = new QVBoxLayout;
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_tabsScript = new QTabBar(panel);
    m_tabsScript->setObjectName("AdvTabSetVelkor");
    m_tabsScript->setDocumentMode(true);
    m_tabsScript->setExpanding(false);
    m_tabsScript->addTab(" Script ");
    m_tabsScript->addTab(" UI Form ");
    m_tabsScript->setCurrentIndex(0);
    col->addWidget(m_tabsScript);
    m_pnlScriptEditorHost = new QWidget(panel);
    m_pnlScriptEditorHost->setObjectName("pnlScrEditor");
    auto* hl = new QVBoxLayout(m_pnlScriptEditorHost);
    hl->setContentsMargins(0, 0, 0, 0);
    col->addWidget(m_pnlScriptEditorHost, 1);
    row->addLayout(col, 1);
    v->addLayout(row, 1);
  }

 private:
  TViewPartHost* m_host = nullptr;
  QTabBar* m_tabsScript = nullptr;
  QWidget* m_pnlScriptEditorHost = nullptr;
};

}  // namespace

std::unique_ptr<TViewPart> NewScriptViewPart() { return std::make_unique<TScriptViewPart>(); }
