/*
 * Converts between UTF-8 text and the interfaces' BSTR strings in both directions. The free
 * functions wrap calls on IProject, IFileSystem, IBuild and IProjectSink for UTF-8 callers,
 * converting each name through WideString. Without an interface, actions return 1 and setters do
 * nothing. The base-class slots go the other way: each incoming BSTR is turned into UTF-8 for the
 * derived class's counterpart, and each UTF-8 result becomes a new BSTR in the out parameter.
 */
#include "uCppProjectUtf8.h"

#include "WideString.h"

// ---- callers ------------------------------------------------------------------------

std::string ProjectFileNameOf(IProject* Project) { return Utf8Of(Project, &IProject::GetProjectFileName); }
std::string ProjectNameOf(IProject* Project) { return Utf8Of(Project, &IProject::GetProjectName); }
std::string ProjectDirOf(IProject* Project) { return Utf8Of(Project, &IProject::GetProjectDir); }

// Without a project the string is never filled, so the result is empty text.
std::string RecentProjectOf(IProject* Project, int32_t Index) {
  WideString name;
  if (Project) Project->GetRecentProject(Index, name.Out());
  return name.Utf8();
}

ComPtr<IFileSystem> FindProjectFile(IProject* Project, std::string_view Name) {
  ComPtr<IFileSystem> f;
  // f.Put() lets FindFile store its reference straight into f; with no project f stays empty.
  if (Project) Project->FindFile(WideString(Name).Raw(), f.Put());
  return f;
}

HRESULT RemoveProjectFile(IProject* Project, std::string_view Name) {
  return Project ? Project->RemoveFileByName(WideString(Name).Raw()) : 1;
}

HRESULT OpenProjectFile(IProject* Project, std::string_view FileName) {
  return Project ? Project->OpenProject(WideString(FileName).Raw()) : 1;
}

HRESULT SaveProjectFileAs(IProject* Project, std::string_view FileName) {
  return Project ? Project->SaveProjectAs(WideString(FileName).Raw()) : 1;
}

std::string FileNameOf(IFileSystem* File) { return Utf8Of(File, &IFileSystem::GetFileName); }
std::string RelativeFileNameOf(IFileSystem* File) { return Utf8Of(File, &IFileSystem::GetRelativeFileName); }

HRESULT LoadFileFrom(IFileSystem* File, std::string_view FileName) {
  return File ? File->LoadFromFile(WideString(FileName).Raw()) : 1;
}

HRESULT SaveFileAs(IFileSystem* File, std::string_view FileName) {
  return File ? File->SaveAs(WideString(FileName).Raw()) : 1;
}

std::string AvrPathOf(IBuild* Build) { return Utf8Of(Build, &IBuild::GetAvrPath); }

void SetAvrPathOf(IBuild* Build, std::string_view Path) {
  if (Build) Build->SetAvrPath(WideString(Path).Raw());
}

std::string ConfigFileOf(IBuild* Build) { return Utf8Of(Build, &IBuild::GetConfigFile); }

void SetConfigFileOf(IBuild* Build, std::string_view FileName) {
  if (Build) Build->SetConfigFile(WideString(FileName).Raw());
}

HRESULT SaveBuildConfig(IBuild* Build, std::string_view FileName) {
  return Build ? Build->SaveConfigFile(WideString(FileName).Raw()) : 1;
}

HRESULT LoadBuildConfig(IBuild* Build, std::string_view FileName) {
  return Build ? Build->LoadConfigFile(WideString(FileName).Raw()) : 1;
}

void SinkAddText(IProjectSink* Sink, std::string_view Text, int32_t Colour) {
  if (Sink) Sink->AddText(WideString(Text).Raw(), Colour);
}

// ---- the objects behind the interfaces ----------------------------------------------

void TProjectBase::GetProjectFileName(BSTR* Result) { *Result = BstrFromUtf8(ProjectFileName()); }
void TProjectBase::GetProjectName(BSTR* Result) { *Result = BstrFromUtf8(ProjectName()); }

void TProjectBase::GetRecentProject(int32_t Index, BSTR* Result) {
  *Result = Index >= 0 && Index < GetRecentProjectCount() ? BstrFromUtf8(RecentProject(Index)) : nullptr;
}

// Detach hands the reference that FileNamed returned to the caller's out pointer, so it is not
// released when the temporary ComPtr goes.
void TProjectBase::FindFile(BSTR Name, IFileSystem** Result) { *Result = FileNamed(BstrToUtf8(Name)).Detach(); }
HRESULT TProjectBase::RemoveFileByName(BSTR Name) { return RemoveFileNamed(BstrToUtf8(Name)); }
int32_t TProjectBase::IndexOfFileName(BSTR Name) { return IndexOfFileNamed(BstrToUtf8(Name)); }
HRESULT TProjectBase::OpenProject(BSTR FileName) { return OpenProjectFrom(BstrToUtf8(FileName)); }
void TProjectBase::GetProjectDir(BSTR* Result) { *Result = BstrFromUtf8(ProjectDir()); }
HRESULT TProjectBase::SaveProjectAs(BSTR FileName) { return SaveProjectTo(BstrToUtf8(FileName)); }

void TFileSystemBase::GetFileName(BSTR* Result) { *Result = BstrFromUtf8(FileName()); }
void TFileSystemBase::GetRelativeFileName(BSTR* Result) { *Result = BstrFromUtf8(RelativeFileName()); }
HRESULT TFileSystemBase::LoadFromFile(BSTR FileName) { return LoadFrom(BstrToUtf8(FileName)); }
HRESULT TFileSystemBase::SaveAs(BSTR FileName) { return SaveTo(BstrToUtf8(FileName)); }
void TFileSystemBase::SetFileName(BSTR FileName) { AssignFileName(BstrToUtf8(FileName)); }

void TProjectSinkBase::Notify(int32_t Flags) {
  // The label names the slot in anything reported to m_report.
  ComGuardVoid("IProjectSink.Notify", [&] { SinkNotify(Flags); }, m_report);
}

void TProjectSinkBase::AddText(BSTR Text, int32_t Colour) {
  // The BSTR conversion also runs inside the guard, so a failure there goes to m_report like a
  // failure in SinkText.
  ComGuardVoid("IProjectSink.AddText", [&] { SinkText(BstrToUtf8(Text), Colour); }, m_report);
}

void TProjectSinkBase::Idle() {
  ComGuardVoid("IProjectSink.Idle", [&] { SinkIdle(); }, m_report);
}
