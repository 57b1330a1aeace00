/*
 * Reads the signature database file into a pugixml document and answers element look-ups on it as
 * HRESULTs, keeping the reason for a failure in FLastError. Load resets the document, flag and
 * error first, so after a failed load FindRootChild answers E_NOINTERFACE. Each child walk steps
 * with XmlFirstChild and XmlNextSibling, which add to a per-thread step count.
 */
#include "uXmlDB.h"

#include <cstring>
#include <system_error>

#include "FileUtil.h"
#include "WideString.h"

namespace {
// This is per thread, so a test thread sees only the steps its own reads made.
thread_local uint64_t tSteps = 0;

std::string Utf8Of(const char16_t* S) {
  // A null name becomes the empty string, so length() is never called on null.
  if (!S) return {};
  return Utf16ToUtf8(std::u16string_view(S, std::char_traits<char16_t>::length(S)));
}
}  // namespace

TXmlDB::TXmlDB() = default;
TXmlDB::~TXmlDB() = default;

HRESULT TXmlDB::GetLastError(char16_t** Text) {
  if (!Text) return E_POINTER;
  *Text = BstrFromUtf8(FLastError);
  return S_OK;
}

HRESULT TXmlDB::LoadFromFile(const char16_t* FileName) {
  try {
    return Load(Utf8Of(FileName));
  } catch (...) {
    FLastError = "Out of memory";
    return E_OUTOFMEMORY;
  }
}

HRESULT TXmlDB::Load(const std::string& FileName) {
  FLastError.clear();
  FLoaded = false;
  FDoc.reset();
  std::string bytes;
  std::error_code ec;
  // The size limit goes into the read, so an oversized file fails here with E_INVALIDARG, as a
  // missing one does.
  if (!ReadRegularFile(FileName, kMaxXmlDbSize, bytes, &ec)) {
    FLastError = "Cannot open file \"" + FileName + "\". " + ec.message();
    return E_INVALIDARG;
  }
  // pugixml's default parse: no DOCTYPE is followed and only the predefined and numeric
  // entities are known, so nothing outside the file is ever read.
  const pugi::xml_parse_result r =
      FDoc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (!r) {
    FLastError = "\"" + FileName + "\": " + r.description() + " at offset " + std::to_string(r.offset);
    // This drops any partial tree, so no document element is left to look up.
    FDoc.reset();
    return XMLDB_E_PARSE;
  }
  FLoaded = true;
  return S_OK;
}

HRESULT TXmlDB::FindRootChild(const char16_t* Name, pugi::xml_node* Node) {
  if (!Node) return E_POINTER;
  *Node = pugi::xml_node();
  const pugi::xml_node root = FLoaded ? FDoc.document_element() : pugi::xml_node();
  if (!root) return E_NOINTERFACE;
  const std::string name = Utf8Of(Name);
  for (pugi::xml_node c = XmlFirstChild(root); c; c = XmlNextSibling(c))
    if (c.type() == pugi::node_element && name == c.name()) {
      *Node = c;
      return S_OK;
    }
  return E_INVALIDARG;
}

HRESULT TXmlDB::FindChild(pugi::xml_node Parent, int32_t Index, pugi::xml_node* Node) {
  if (!Node) return E_POINTER;
  *Node = pugi::xml_node();
  if (!Parent) return E_NOINTERFACE;
  // Only element children count. For children text, <a/>, comment, <b/>, an Index of 1 gives <b/>.
  if (Index < 0) return E_INVALIDARG;
  int32_t i = 0;
  for (pugi::xml_node c = XmlFirstChild(Parent); c; c = XmlNextSibling(c)) {
    if (c.type() != pugi::node_element) continue;
    if (i++ == Index) {
      *Node = c;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

ComPtr<IXmlDB> NewXmlDB() { return ComPtr<IXmlDB>(new TXmlDB()); }

pugi::xml_node XmlFirstChild(pugi::xml_node Node) {
  ++tSteps;
  return Node.first_child();
}

pugi::xml_node XmlNextSibling(pugi::xml_node Node) {
  ++tSteps;
  return Node.next_sibling();
}

pugi::xml_node XmlParent(pugi::xml_node Node) {
  ++tSteps;
  return Node.parent();
}

void XmlCountSteps(uint64_t Steps) { tSteps += Steps; }

uint64_t XmlSteps() { return tSteps; }
