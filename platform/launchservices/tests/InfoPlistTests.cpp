// Reading Info.plist: every key the platform uses, from XML (as written by
// hand and by libplist) and from binary property lists; values of the wrong
// type counted as absent while the rest of the file still reads; the forms of
// LSHasLocalizedDisplayName; files that are missing, damaged or not a
// dictionary, which give nothing and never crash, even cut at any byte; and
// shapes no writer makes (children shared without end, deep nesting),
// refused before libplist builds them, while the shape counted of what it
// does read is never less than what it builds.
//
// Tests an internal piece: the Info.plist reader (launchservices/InfoPlist.h).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include <launchservices/InfoPlist.h>
#include <vostrel-fixtures/Files.h>
#include <vostrel-fixtures/Plist.h>
#include <vostrel-testing/Isolated.h>
#include "BuiltShape.h"
#include "HostilePlists.h"

namespace vostrel::ls {
namespace {

using vostrel::testing::PlistFormat;
using vostrel::testing::plistBytes;
using vostrel::testing::TempDir;
using vostrel::testing::writeFile;

plist_t stringArray(std::initializer_list<const char*> items) {
  plist_t a = plist_new_array();
  for (const char* s : items) plist_array_append_item(a, plist_new_string(s));
  return a;
}

// A dictionary with every key BundleInfo holds.
plist_t fullInfo() {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "CFBundleIdentifier", plist_new_string("com.mivra.Mivra"));
  plist_dict_set_item(d, "CFBundleName", plist_new_string("Mivra"));
  plist_dict_set_item(d, "CFBundleDisplayName", plist_new_string("M\xC3\xADvra \xF0\x9F\x98\x80"));
  plist_dict_set_item(d, "CFBundleExecutable", plist_new_string("mivra"));
  plist_dict_set_item(d, "CFBundlePackageType", plist_new_string("APPL"));
  plist_dict_set_item(d, "CFBundleSignature", plist_new_string("Mivr"));
  plist_dict_set_item(d, "LSHasLocalizedDisplayName", plist_new_bool(1));
  plist_dict_set_item(d, "CFBundleIconFile", plist_new_string("Mivra.icns"));
  plist_t editor = plist_new_dict();
  plist_dict_set_item(editor, "CFBundleTypeName", plist_new_string("Mivra Document"));
  plist_dict_set_item(editor, "CFBundleTypeExtensions", stringArray({"mvr", "MVR"}));
  plist_dict_set_item(editor, "LSItemContentTypes", stringArray({"com.mivra.document"}));
  plist_dict_set_item(editor, "CFBundleTypeRole", plist_new_string("Editor"));
  plist_dict_set_item(editor, "CFBundleTypeIconFile", plist_new_string("Document.icns"));
  plist_t plain = plist_new_dict();
  plist_dict_set_item(plain, "CFBundleTypeName", plist_new_string("Text"));
  plist_dict_set_item(plain, "CFBundleTypeExtensions", stringArray({"txt"}));
  plist_t types = plist_new_array();
  plist_array_append_item(types, editor);
  plist_array_append_item(types, plain);
  plist_dict_set_item(d, "CFBundleDocumentTypes", types);
  return d;
}

std::optional<BundleInfo> parseExact(std::string_view bytes) {
  std::unique_ptr<char[]> copy(new char[bytes.size()]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return parseInfoPlist(std::string_view(copy.get(), bytes.size()));
}

TEST(InfoPlist, ReadsEveryKeyFromXmlAndBinary) {
  TempDir dir;
  for (PlistFormat format : {PlistFormat::Xml, PlistFormat::Binary}) {
    SCOPED_TRACE(format == PlistFormat::Xml ? "XML" : "binary");
    const std::string path = dir / "Info.plist";
    writeFile(path, plistBytes(fullInfo(), format));
    const auto info = readInfoPlist(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "com.mivra.Mivra");
    EXPECT_EQ(info->name, "Mivra");
    EXPECT_EQ(info->displayName, "M\xC3\xADvra \xF0\x9F\x98\x80");
    EXPECT_EQ(info->executable, "mivra");
    EXPECT_EQ(info->packageType, "APPL");
    EXPECT_EQ(info->signature, "Mivr");
    EXPECT_TRUE(info->hasLocalizedDisplayName);
    EXPECT_EQ(info->iconFile, "Mivra.icns");
    ASSERT_EQ(info->documentTypes.size(), 2u);
    const DocumentType& editor = info->documentTypes[0];
    EXPECT_EQ(editor.name, "Mivra Document");
    EXPECT_EQ(editor.extensions, (std::vector<std::string>{"mvr", "MVR"}));
    EXPECT_EQ(editor.contentTypes, (std::vector<std::string>{"com.mivra.document"}));
    EXPECT_EQ(editor.role, "Editor");
    EXPECT_EQ(editor.iconFile, "Document.icns");
    const DocumentType& plain = info->documentTypes[1];
    EXPECT_EQ(plain.name, "Text");
    EXPECT_EQ(plain.role, "Viewer") << "a claim without a role is a viewer";
    EXPECT_TRUE(plain.contentTypes.empty());
    EXPECT_EQ(plain.iconFile, std::nullopt);
  }
}

TEST(InfoPlist, ReadsHandWrittenXml) {
  const auto info = parseExact(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- written by hand -->
	<key>CFBundleIdentifier</key>
	<string>com.example.Caf&#233;&amp;Co</string>
	<key>LSHasLocalizedDisplayName</key>
	<integer>1</integer>
	<key>CFBundleDocumentTypes</key>
	<array>
		<dict>
			<key>CFBundleTypeRole</key>
			<string>Shell</string>
		</dict>
	</array>
</dict>
</plist>
)");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "com.example.Caf\xC3\xA9&Co");
  EXPECT_TRUE(info->hasLocalizedDisplayName);
  ASSERT_EQ(info->documentTypes.size(), 1u);
  EXPECT_EQ(info->documentTypes[0].role, "Shell");
  EXPECT_EQ(info->name, std::nullopt);
}

TEST(InfoPlist, WrongTypedValuesAreAbsent) {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "CFBundleIdentifier", plist_new_uint(5));
  plist_dict_set_item(d, "CFBundleName", stringArray({"Mivra"}));
  plist_dict_set_item(d, "CFBundleDisplayName", plist_new_dict());
  plist_dict_set_item(d, "CFBundleExecutable", plist_new_bool(1));
  plist_dict_set_item(d, "CFBundleSignature", plist_new_string("TOOLONG"));
  plist_dict_set_item(d, "CFBundleIconFile", plist_new_data("x", 1));
  plist_dict_set_item(d, "CFBundlePackageType", plist_new_string("APPL"));
  plist_t type = plist_new_dict();
  plist_dict_set_item(type, "CFBundleTypeName", plist_new_uint(1));
  plist_dict_set_item(type, "CFBundleTypeExtensions", plist_new_string("txt"));
  plist_t mixed = stringArray({"public.text"});
  plist_array_append_item(mixed, plist_new_uint(7));
  plist_array_append_item(mixed, plist_new_string("public.data"));
  plist_dict_set_item(type, "LSItemContentTypes", mixed);
  plist_dict_set_item(type, "CFBundleTypeRole", plist_new_uint(3));
  plist_dict_set_item(type, "CFBundleTypeIconFile", plist_new_string("Text.icns"));
  plist_t types = plist_new_array();
  plist_array_append_item(types, plist_new_string("not a dictionary"));
  plist_array_append_item(types, type);
  plist_dict_set_item(d, "CFBundleDocumentTypes", types);

  const auto info = parseExact(plistBytes(d, PlistFormat::Binary));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, std::nullopt);
  EXPECT_EQ(info->name, std::nullopt);
  EXPECT_EQ(info->displayName, std::nullopt);
  EXPECT_EQ(info->executable, std::nullopt);
  EXPECT_EQ(info->signature, std::nullopt);
  EXPECT_EQ(info->iconFile, std::nullopt);
  EXPECT_EQ(info->packageType, "APPL");
  ASSERT_EQ(info->documentTypes.size(), 1u);
  const DocumentType& t = info->documentTypes[0];
  EXPECT_EQ(t.name, std::nullopt);
  EXPECT_TRUE(t.extensions.empty());
  EXPECT_EQ(t.contentTypes, (std::vector<std::string>{"public.text", "public.data"}));
  EXPECT_EQ(t.role, "Viewer");
  EXPECT_EQ(t.iconFile, "Text.icns");

  plist_t notArray = plist_new_dict();
  plist_dict_set_item(notArray, "CFBundleDocumentTypes", plist_new_dict());
  const auto other = parseExact(plistBytes(notArray, PlistFormat::Xml));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->documentTypes.empty());
}

TEST(InfoPlist, LocalizedDisplayNameFlagForms) {
  const std::pair<std::function<plist_t()>, bool> cases[] = {
      {[] { return plist_new_bool(1); }, true},      {[] { return plist_new_bool(0); }, false},
      {[] { return plist_new_uint(1); }, true},      {[] { return plist_new_uint(2); }, true},
      {[] { return plist_new_uint(0); }, false},     {[] { return plist_new_string("1"); }, true},
      {[] { return plist_new_string("YES"); }, true}, {[] { return plist_new_string("yes"); }, true},
      {[] { return plist_new_string("true"); }, true}, {[] { return plist_new_string("NO"); }, false},
      {[] { return plist_new_string("0"); }, false}, {[] { return plist_new_string(""); }, false},
      {[] { return plist_new_real(1.0); }, false},   {[] { return stringArray({"YES"}); }, false},
      {[] { return nullptr; }, false},
  };
  for (PlistFormat format : {PlistFormat::Xml, PlistFormat::Binary}) {
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      plist_t d = plist_new_dict();
      plist_dict_set_item(d, "CFBundleName", plist_new_string("Mivra"));
      if (plist_t v = cases[k].first()) plist_dict_set_item(d, "LSHasLocalizedDisplayName", v);
      const std::string bytes = plistBytes(d, format);
      const auto info = parseExact(bytes);
      ASSERT_TRUE(info) << bytes;
      EXPECT_EQ(info->hasLocalizedDisplayName, cases[k].second)
          << "case " << k << (format == PlistFormat::Xml ? " (XML)\n" : " (binary)\n") << bytes;
    }
  }
}

TEST(InfoPlist, UnreadableFilesGiveNothing) {
  TempDir dir;
  const std::string xml = plistBytes(fullInfo(), PlistFormat::Xml);
  const std::string binary = plistBytes(fullInfo(), PlistFormat::Binary);
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("x"));
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},
      {"text", "CFBundleName = Mivra;"},
      {"XML cut in half", xml.substr(0, xml.size() / 2)},
      {"XML without its closing tags", xml.substr(0, xml.rfind("</dict>"))},
      {"XML whose root is an array", plistBytes(plist_copy(array), PlistFormat::Xml)},
      {"XML whose root is a string", plistBytes(plist_new_string("x"), PlistFormat::Xml)},
      {"binary header alone", "bplist00"},
      {"binary without its trailer", binary.substr(0, binary.size() - 32)},
      {"binary whose root is an array", plistBytes(array, PlistFormat::Binary)},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    const std::string path = dir / "Info.plist";
    writeFile(path, bytes);
    EXPECT_EQ(readInfoPlist(path).has_value(), false);
  }
  EXPECT_FALSE(readInfoPlist(dir / "missing.plist"));
  EXPECT_FALSE(readInfoPlist(dir.path()));
}

// Cut at every length and with every byte flipped, a property list is read
// or refused, never read past its end.
TEST(InfoPlist, DamagedBytesNeverCrash) {
  for (PlistFormat format : {PlistFormat::Xml, PlistFormat::Binary}) {
    const std::string whole = plistBytes(fullInfo(), format);
    ASSERT_TRUE(parseExact(whole));
    for (std::size_t n = 0; n < whole.size(); ++n) {
      (void)parseExact(std::string_view(whole).substr(0, n));
      std::string flipped = whole;
      flipped[n] = static_cast<char>(flipped[n] ^ 0xFF);
      (void)parseExact(flipped);
    }
  }
}

struct ShapeRow {
  const char* what;
  std::function<std::string()> bytes;
  bool reads;
};

const ShapeRow kShapes[] = {
    {"arrays sharing their children, 3 levels of 2", [] { return fixtures::sharedChildrenPlist(3, 2); }, true},
    {"arrays sharing their children, 20 levels of 8 (279 bytes)", [] { return fixtures::sharedChildrenPlist(20, 8); },
     false},
    {"a 1 KB string shared 30,000 times", [] {
       using namespace fixtures;
       return binaryPlist({bplistDict({{1, 2}}, 2), bplistString("CFBundleDocumentTypes"),
                           bplistArray(std::vector<std::uint64_t>(30000, 3), 2), bplistString(std::string(1024, 's'))},
                          2);
     }, false},
    {"an array that holds itself", [] {
       using namespace fixtures;
       return binaryPlist({bplistDict({{1, 2}}, 1), bplistString("CFBundleDocumentTypes"), bplistArray({2}, 1)}, 1);
     }, false},
    {"binary, 100 deep", [] { return fixtures::nestedBinaryPlist(100); }, true},
    {"binary, 30,000 deep", [] { return fixtures::nestedBinaryPlist(30000); }, false},
    {"XML, 100 deep", [] { return fixtures::nestedXmlPlist(100); }, true},
    {"XML, 30,000 deep", [] { return fixtures::nestedXmlPlist(30000); }, false},
    {"XML, 30,000 deep and never closed", [] {
       const std::string whole = fixtures::nestedXmlPlist(30000);
       return whole.substr(0, whole.find("</array>"));
     }, false},
    {"XML, 30,000 deep between a quote in a tag's name and one in a string", [] {
       // libplist reads a tag's name up to its '>', whatever it holds, and
       // the name up to the NUL ("array"): the quotes hide nothing from it.
       std::string whole = fixtures::nestedXmlPlist(30000);
       whole.replace(whole.find("<array>"), 7, std::string("<array\0\">", 9));
       whole.insert(whole.rfind("</array>"), "<string>\"></string>");
       return whole;
     }, false},
    {"XML with an internal DTD subset", [] {
       return std::string("<!DOCTYPE plist [ <!ENTITY a \"b\"> ]><plist><dict><key>CFBundleName</key><string>x</string></dict></plist>");
     }, false},
    {"XML as libplist writes it", [] { return plistBytes(fullInfo(), PlistFormat::Xml); }, true},
    {"binary as libplist writes it", [] { return plistBytes(fullInfo(), PlistFormat::Binary); }, true},
};

// Each shape in a process of its own, under a memory bound and a watchdog:
// unbounded, the shared children grow memory until the host dies and the
// deep files overflow a thread's stack.
TEST(InfoPlist, ShapesBeyondTheBoundsAreRefusedBeforeLibplistBuildsThem) {
  vostrel::testing::runRowsIsolated("InfoPlistShape.One", kShapes, &ShapeRow::what);
}

TEST(InfoPlistShape, One) {
  const auto row = vostrel::testing::isolatedRow();
  if (!row) GTEST_SKIP() << "run by InfoPlist.ShapesBeyondTheBoundsAreRefusedBeforeLibplistBuildsThem";
  const ShapeRow& shape = kShapes[*row];
  const std::string bytes = shape.bytes();
  EXPECT_EQ(parseExact(bytes).has_value(), shape.reads) << shape.what;
  if (!shape.reads) return;
  const auto counted = plistShape(bytes, detail::kInfoPlistShape);
  ASSERT_TRUE(counted) << shape.what;
  plist_t node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  const std::unique_ptr<void, void (*)(plist_t)> root(node, plist_free);
  ASSERT_NE(node, nullptr) << shape.what;
  const PlistShape built = fixtures::builtShape(node);
  EXPECT_GE(counted->objects, built.objects) << shape.what;
  EXPECT_GE(counted->bytes, built.bytes) << shape.what;
  EXPECT_GE(counted->depth, built.depth) << shape.what;
}

}  // namespace
}  // namespace vostrel::ls
