// The XML document behind the CPU signature database. pugixml reads it: UTF-16 found by
// its byte-order mark (UTF-8 is taken too); no DTD or external entity is ever loaded.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "ComBase.h"

// No identifier of its own: it is reached only through NewXmlDB.
struct IXmlDB : IUnknown {
  // The text of the last load failure, empty after a successful load. Caller frees.
  virtual HRESULT GetLastError(char16_t** Text) = 0;
  // 0; E_INVALIDARG when the file does not open (not there, no regular file, too
  // large), $80140001 when it is no well-formed XML; the last error tells why.
  virtual HRESULT LoadFromFile(const char16_t* FileName) = 0;
  // The first child element of the document element named Name (exactly): 0;
  // E_NOINTERFACE without a document element, E_INVALIDARG when there is none.
  virtual HRESULT FindRootChild(const char16_t* Name, pugi::xml_node* Node) = 0;
  // Parent's element child at Index (from 0; comments and text do not count): 0;
  // E_NOINTERFACE for an empty Parent, E_INVALIDARG when there is none.
  virtual HRESULT FindChild(pugi::xml_node Parent, int32_t Index, pugi::xml_node* Node) = 0;
};

inline constexpr HRESULT XMLDB_E_PARSE = static_cast<HRESULT>(0x80140001u);
// The database is a few hundred kilobytes; nothing near this is a database.
inline constexpr int64_t kMaxXmlDbSize = 64 * 1024 * 1024;

class TXmlDB final : public TComObject<IXmlDB> {
 public:
  TXmlDB();

  HRESULT GetLastError(char16_t** Text) override;
  HRESULT LoadFromFile(const char16_t* FileName) override;
  HRESULT FindRootChild(const char16_t* Name, pugi::xml_node* Node) override;
  HRESULT FindChild(pugi::xml_node Parent, int32_t Index, pugi::xml_node* Node) override;

  // The same as LoadFromFile for a UTF-8 path.
  HRESULT Load(const std::string& FileName);
  const std::string& LastError() const { return FLastError; }

 private:
  ~TXmlDB() override;

  pugi::xml_document FDoc;
  bool FLoaded = false;
  std::string FLastError;
};

ComPtr<IXmlDB> NewXmlDB();

// Every walk over a database document steps with these, and each step is counted, as
// is each look-up a reader makes in what it has read: the count of this thread tells
// what its reads cost, so that a test can see the cost grow with the document (and not
// with its square).
pugi::xml_node XmlFirstChild(pugi::xml_node Node);
pugi::xml_node XmlNextSibling(pugi::xml_node Node);
pugi::xml_node XmlParent(pugi::xml_node Node);
void XmlCountSteps(uint64_t Steps);
uint64_t XmlSteps();
