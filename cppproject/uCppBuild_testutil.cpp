/*
 * Implements the log queries of the recording sink, the project-relative name of a test file, and
 * the test project's setup and lookups. The constructor creates a build and points it at the
 * project; the files that AddSource creates are what GetFile and GetFileCount report.
 */
#include "uCppBuild_testutil.h"

#include "FileUtil.h"
#include "uCppBuild.h"
#include "uCppSourceText.h"
#include "uKLTFile.h"

std::string TTestSink::All() const {
  std::string s;
  for (const TLogRun& r : Log) s += r.Text;
  return s;
}

// Joins, in log order, the text of every run in the given colour; gives an empty string when none
// matches.
std::string TTestSink::Colour(int32_t colour) const {
  std::string s;
  for (const TLogRun& r : Log)
    if (r.Colour == colour) s += r.Text;
  return s;
}

// A text split across two runs is not found, because each run is searched on its own.
bool TTestSink::Has(const std::string& text, int32_t colour) const {
  for (const TLogRun& r : Log)
    if (r.Colour == colour && r.Text.find(text) != std::string::npos) return true;
  return false;
}

void TTestFile::GetRelativeFileName(BSTR* r) {
  WideString dir;
  m_project->GetProjectDir(dir.Out());
  // Strips the project folder when the name starts with it: folder "/p/" and name "/p/src/a.cpp"
  // give "src/a.cpp"; any other name is returned whole.
  const std::string d = dir.Utf8();
  *r = BstrFromUtf8(m_name.compare(0, d.size(), d) == 0 ? m_name.substr(d.size()) : m_name);
}

TTestProject::TTestProject() : Sink(new TTestSink) {
  NewCppBuild(Build.Put());
  Build->SetProject(this);
}

TTestProject::~TTestProject() {
  // Detaches the build so that it keeps no pointer to this project once the project is gone.
  if (Build) Build->SetProject(nullptr);
}

void TTestProject::Open(const std::string& folder, const std::string& name) {
  // The separator is added here so that AddSource and the file name can simply append to the
  // folder.
  m_folder = IncludeTrailingBackslash(folder);
  m_fileName = m_folder + name;
  m_open = true;
}

void TTestProject::AddSource(const std::string& relative, bool excluded) {
  const uint8_t kind = SourceKindOf(relative);
  m_files.emplace_back(new TTestFile(this, m_folder + relative, kind, excluded));
}

// An index outside 0..count-1 yields null; otherwise the caller gets its own reference to the
// file.
void TTestProject::GetFile(int32_t i, IFileSystem** r) {
  *r = i >= 0 && i < GetFileCount() ? ComPtr<IFileSystem>(m_files[static_cast<size_t>(i)].Get()).Detach() : nullptr;
}

// Before Open, a fixed default name is reported.
void TTestProject::GetProjectName(BSTR* r) {
  *r = BstrFromUtf8(m_open ? BaseNameOf(m_fileName) : "Project1.qprj");
}

void TTestProject::GetProjectDir(BSTR* r) { *r = BstrFromUtf8(m_folder); }
