// The C/C++ project's interfaces in UTF-8, so that window code deals in UTF-8 texts and
// never in wide strings: helpers for the callers of IProject, IFileSystem, IBuild and
// IProjectSink, and bases for the objects behind IProject and IFileSystem whose
// wide-string slots are final and call UTF-8 counterparts. Results are those of the
// methods called; a null interface behaves as one with nothing in it. An empty name is
// the empty text of the interface, which asks with a dialog where the method does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ComBase.h"
#include "ComGuard.h"
#include "TF_CppProject_TLB.h"

// IProject
std::string ProjectFileNameOf(IProject* Project);
std::string ProjectNameOf(IProject* Project);
std::string ProjectDirOf(IProject* Project);
std::string RecentProjectOf(IProject* Project, int32_t Index);
ComPtr<IFileSystem> FindProjectFile(IProject* Project, std::string_view Name);
// RemoveFileByName; 1 without a project.
HRESULT RemoveProjectFile(IProject* Project, std::string_view Name);
// OpenProject and SaveProjectAs; 1 without a project.
HRESULT OpenProjectFile(IProject* Project, std::string_view FileName);
HRESULT SaveProjectFileAs(IProject* Project, std::string_view FileName);

// IFileSystem
std::string FileNameOf(IFileSystem* File);
std::string RelativeFileNameOf(IFileSystem* File);
// LoadFromFile and SaveAs; 1 without a file.
HRESULT LoadFileFrom(IFileSystem* File, std::string_view FileName);
HRESULT SaveFileAs(IFileSystem* File, std::string_view FileName);

// IBuild
std::string AvrPathOf(IBuild* Build);
void SetAvrPathOf(IBuild* Build, std::string_view Path);
std::string ConfigFileOf(IBuild* Build);
void SetConfigFileOf(IBuild* Build, std::string_view FileName);
// SaveConfigFile and LoadConfigFile; 1 without a build.
HRESULT SaveBuildConfig(IBuild* Build, std::string_view FileName);
HRESULT LoadBuildConfig(IBuild* Build, std::string_view FileName);

// IProjectSink
void SinkAddText(IProjectSink* Sink, std::string_view Text, int32_t Colour);

// A project in UTF-8: derive from it and implement the counterparts below.
class TProjectBase : public TComObject<IProject> {
 public:
  void GetProjectFileName(BSTR* Result) final;
  void GetProjectName(BSTR* Result) final;
  // Null out of range, as the interface tells.
  void GetRecentProject(int32_t Index, BSTR* Result) final;
  void FindFile(BSTR Name, IFileSystem** Result) final;
  HRESULT RemoveFileByName(BSTR Name) final;
  int32_t IndexOfFileName(BSTR Name) final;
  HRESULT OpenProject(BSTR FileName) final;
  void GetProjectDir(BSTR* Result) final;
  HRESULT SaveProjectAs(BSTR FileName) final;

  virtual std::string ProjectFileName() = 0;
  virtual std::string ProjectName() = 0;
  virtual std::string RecentProject(int32_t Index) = 0;  // Index is in range
  virtual ComPtr<IFileSystem> FileNamed(const std::string& Name) = 0;
  virtual HRESULT RemoveFileNamed(const std::string& Name) = 0;
  virtual int32_t IndexOfFileNamed(const std::string& Name) = 0;
  virtual HRESULT OpenProjectFrom(const std::string& FileName) = 0;
  virtual std::string ProjectDir() = 0;
  virtual HRESULT SaveProjectTo(const std::string& FileName) = 0;

 protected:
  ~TProjectBase() override = default;
};

// A source file in UTF-8: derive from it and implement the counterparts below.
class TFileSystemBase : public TComObject<IFileSystem> {
 public:
  void GetFileName(BSTR* Result) final;
  void GetRelativeFileName(BSTR* Result) final;
  HRESULT LoadFromFile(BSTR FileName) final;
  HRESULT SaveAs(BSTR FileName) final;
  void SetFileName(BSTR FileName) final;

  virtual std::string FileName() const = 0;
  virtual std::string RelativeFileName() = 0;
  virtual HRESULT LoadFrom(const std::string& FileName) = 0;
  virtual HRESULT SaveTo(const std::string& FileName) = 0;
  virtual void AssignFileName(const std::string& FileName) = 0;

 protected:
  ~TFileSystemBase() override = default;
};

// The window's side of IProjectSink in UTF-8: each slot is guarded, a failure goes to
// Report. The owner frees it; references to it are not counted.
class TProjectSinkBase : public TComObjectNoRef<IProjectSink> {
 public:
  explicit TProjectSinkBase(TComFaultReport Report = {}) : m_report(std::move(Report)) {}

  void Notify(int32_t Flags) final;
  void AddText(BSTR Text, int32_t Colour) final;
  void Idle() final;

 protected:
  virtual void SinkNotify(int32_t Flags) = 0;
  virtual void SinkText(const std::string& Text, int32_t Colour) = 0;
  virtual void SinkIdle() = 0;

 private:
  TComFaultReport m_report;
};
