// The Windows programs' resources as the platform reads them, under Wine:
// Morva.exe's dialog template 102 field by field, its icon group 128 and 13
// images, the version block and the manifest of both programs, each under its
// language, and the settings that the platform takes from each manifest. The
// programs are loaded as data files (never run); their paths are the suite's
// two arguments, Morva.exe first.
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace morva::test;

namespace {

// Both paths stay empty until wmain has read its arguments, so they may be used only from fixtures
// and test bodies, which run inside RUN_ALL_TESTS.
std::wstring g_program;
std::wstring g_cli;

// MAKELANGID puts the sublanguage above ten bits of primary language: 1 << 10 | 0x09 gives 0x0409,
// the same number that the version block's translation entry must hold.
constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr WORD kPolish = MAKELANGID(LANG_POLISH, SUBLANG_DEFAULT);

// Reads a resource's bytes out of the program.
class Resources : public ::testing::Test {
protected:
    // When the load fails here, googletest skips the test body, so no test starts without a
    // module.
    void SetUp() override { Load(g_program); }
    void Load(const std::wstring& program)
    {
        // SetUp has already loaded one program when a test calls Load for another, so the earlier
        // handle is given back first or it would leak.
        if (m_module != nullptr) {
            FreeLibrary(m_module);
        }
        // Neither flag resolves imports or runs an entry point, so the program's own dependencies
        // are not needed. The handle serves resource lookups, not calls into the program.
        m_module = LoadLibraryExW(program.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_module, nullptr) << "cannot load " << Utf8(program) << ": " << GetLastError();
    }
    void TearDown() override
    {
        if (m_module != nullptr) {
            FreeLibrary(m_module);
        }
    }
    // The resource's bytes; empty when there is none of that type, id and language.
    Bytes Resource(LPCWSTR type, int id, WORD language) const
    {
        // The type comes before the id here; FindResourceW takes these two the other way round.
        HRSRC found = FindResourceExW(m_module, type, MAKEINTRESOURCEW(id), language);
        if (found == nullptr) {
            return {};
        }
        HGLOBAL loaded = LoadResource(m_module, found);
        const auto* data = static_cast<const unsigned char*>(LockResource(loaded));
        // The bytes are copied because LockResource points into the mapped module, which Load or
        // TearDown unmaps. The resource handle itself needs no release.
        return Bytes(data, data + SizeofResource(m_module, found));
    }

    HMODULE m_module = nullptr;
};

// Reads the little-endian fields of a resource one after another.
class Reader {
public:
    // Only a reference is kept, so the bytes must outlive the reader. The tests hold them in a
    // named local; a temporary passed here would dangle.
    explicit Reader(const Bytes& bytes) : m_bytes(bytes) {}
    WORD Word()
    {
        // The low byte comes first: 80 00 reads as 0x0080, which is 128. The position moves only
        // after both bytes were there.
        const WORD w = static_cast<WORD>(At(m_at) | At(m_at + 1) << 8);
        m_at += 2;
        return w;
    }
    DWORD Dword()
    {
        // The low half is read in a statement of its own, because the operands of | have no fixed
        // order of evaluation and each call to Word moves the position.
        const DWORD low = Word();
        return low | static_cast<DWORD>(Word()) << 16;
    }
    BYTE Byte() { return At(m_at++); }
    short Short() { return static_cast<short>(Word()); }
    // A zero-terminated UTF-16 string, as UTF-8.
    std::string String()
    {
        std::wstring w;
        // The terminator is consumed too, so the next read starts at the following field. An empty
        // string takes one word, and a string without a terminator ends in the exception from At.
        for (WORD c = Word(); c != 0; c = Word()) {
            w += static_cast<wchar_t>(c);
        }
        return Utf8(w);
    }
    // A string or an ordinal (0xFFFF, then the number): "#number" for an ordinal.
    std::string StringOrOrdinal()
    {
        // The marker is peeked at without moving, so that String can still read the field from its
        // start. FF FF 80 00 gives "#128"; a lone zero word, which stands for an absent menu or
        // class, gives "".
        if (At(m_at) == 0xFF && At(m_at + 1) == 0xFF) {
            m_at += 2;
            std::string ordinal = "#";
            ordinal += std::to_string(Word());
            return ordinal;
        }
        return String();
    }
    // Rounds up to a multiple of four counted from the start of the resource: 74 becomes 76, and
    // 76 stays. Nothing is read, so the position may pass the end.
    void AlignDword() { m_at = (m_at + 3) & ~std::size_t{3}; }
    std::size_t At() const { return m_at; }

private:
    BYTE At(std::size_t i) const
    {
        // A truncated resource thus fails the test through an exception instead of reading beyond
        // the vector.
        if (i >= m_bytes.size()) {
            throw std::out_of_range("read past the resource");
        }
        return m_bytes[i];
    }
    const Bytes& m_bytes;
    std::size_t m_at = 0;
};

// Holds the fields that differ between controls. The help id, extended style and creation data
// must be zero for each control and are checked while reading.
struct Control {
    DWORD id;
    std::string kind;  // the class ordinal: #128 button, #129 edit
    std::string caption;
    short x, y, cx, cy;
    DWORD style;
};

bool operator==(const Control& a, const Control& b)
{
    return a.id == b.id && a.kind == b.kind && a.caption == b.caption && a.x == b.x && a.y == b.y &&
           a.cx == b.cx && a.cy == b.cy && a.style == b.style;
}

// googletest prints both lists through this operator when they differ. The stream is set back to
// decimal at the end, since std::hex sticks and would turn the next control's id and position into
// hex.
std::ostream& operator<<(std::ostream& os, const Control& c)
{
    return os << "{id " << c.id << ", class " << c.kind << ", \"" << c.caption << "\", " << c.x
              << "," << c.y << " " << c.cx << "x" << c.cy << ", style 0x" << std::hex << c.style
              << std::dec << "}";
}

TEST_F(Resources, DialogTemplate102IsTheExtendedTemplateOfTheMainDialog)
{
    const Bytes dialog = Resource(RT_DIALOG, 102, kEnglishUs);
    ASSERT_FALSE(dialog.empty()) << "no dialog 102 in English (United States)";
    // The reads below follow the template's layout exactly. Each one moves on whether or not its
    // value matches, so a wrong value fails alone, while a field read with the wrong width would
    // shift everything after it.
    Reader r(dialog);
    EXPECT_EQ(r.Word(), 1) << "dlgVer";
    // Version 1 followed by 0xFFFF is what tells an extended template from a plain one, which
    // begins with its style instead.
    EXPECT_EQ(r.Word(), 0xFFFF) << "signature";
    EXPECT_EQ(r.Dword(), 0u) << "helpID";
    EXPECT_EQ(r.Dword(), static_cast<DWORD>(WS_EX_APPWINDOW)) << "exStyle";
    EXPECT_EQ(r.Dword(), static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                            WS_THICKFRAME | DS_SETFONT | DS_FIXEDSYS))
        << "style";
    // The loop below runs by the resource's own count, not by the length of the expected list, so
    // an additional control is read and shows up in the comparison.
    const WORD count = r.Word();
    EXPECT_EQ(count, 11);
    EXPECT_EQ(r.Short(), 0);
    EXPECT_EQ(r.Short(), 0);
    EXPECT_EQ(r.Short(), 437);
    EXPECT_EQ(r.Short(), 199);
    EXPECT_EQ(r.StringOrOrdinal(), "") << "menu";
    EXPECT_EQ(r.StringOrOrdinal(), "") << "window class";
    EXPECT_EQ(r.String(), "Morva");
    // The point size, weight, italic flag, character set and typeface are present only because the
    // style has DS_SETFONT; without that bit the controls would follow the title.
    EXPECT_EQ(r.Word(), 8) << "point size";
    EXPECT_EQ(r.Word(), 0) << "weight";
    EXPECT_EQ(r.Byte(), 0) << "italic";
    EXPECT_EQ(r.Byte(), 1) << "character set";
    EXPECT_EQ(r.String(), "MS Shell Dlg");

    constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
    constexpr DWORD kPath = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
    // The order matters as well as the content: the vectors are compared element by element, and
    // the order of controls in a template is also the dialog's tab order.
    const std::vector<Control> expected = {
        {2, "#128", "Cancel", 188, 169, 50, 14, kButton},
        {1000, "#129", "", 7, 7, 104, 14, kPath},
        {1001, "#129", "", 138, 7, 122, 14, kPath},
        {1002, "#129", "", 281, 7, 95, 14, kPath | ES_PASSWORD},
        {1003, "#128", "Zaladuj pierwszy plik", 7, 28, 110, 14, kButton},
        {1004, "#128", "Zaladuj drugi plik", 141, 28, 113, 14, kButton},
        {1005, "#128", "Szyfruj", 7, 51, 50, 14, kButton},
        {1006, "#129", "", 225, 73, 186, 84, kPath | ES_LOWERCASE | ES_READONLY},
        {1007, "#129", "", 18, 74, 189, 86, kPath | ES_READONLY},
        {1009, "#128", "Deszyfruj", 79, 52, 50, 14, kButton},
        {1, "#128", "OK", 48, 169, 50, 14, kButton | BS_DEFPUSHBUTTON},
    };
    std::vector<Control> controls;
    for (WORD i = 0; i < count; ++i) {
        // Each control starts on a four-byte boundary. The header above ends at byte 74 with these
        // strings, so the first control is read from byte 76; without this step its fields would
        // come out two bytes early.
        r.AlignDword();
        EXPECT_EQ(r.Dword(), 0u) << "helpID of control " << i;
        EXPECT_EQ(r.Dword(), 0u) << "exStyle of control " << i;
        Control c{};
        // Filled in the template's order, which is not the order of the struct's members: style
        // first, then the rectangle, then the id.
        c.style = r.Dword();
        c.x = r.Short();
        c.y = r.Short();
        c.cx = r.Short();
        c.cy = r.Short();
        c.id = r.Dword();
        c.kind = r.StringOrOrdinal();
        c.caption = r.StringOrOrdinal();
        // Zero means that no creation data follows, which is why the loop can go straight on to
        // the next boundary.
        EXPECT_EQ(r.Word(), 0) << "creation data of control " << i;
        controls.push_back(c);
    }
    EXPECT_EQ(controls, expected);
    r.AlignDword();
    // Up to three bytes may remain, as padding. The subtraction cannot wrap, because a shorter
    // resource would already have thrown in the header.
    EXPECT_GE(r.At(), dialog.size() - 3) << "bytes after the last control";
}

TEST_F(Resources, IconGroup128HoldsThirteenImagesInPolish)
{
    const Bytes group = Resource(RT_GROUP_ICON, 128, kPolish);
    ASSERT_FALSE(group.empty()) << "no icon group 128 in Polish";
    Reader r(group);
    EXPECT_EQ(r.Word(), 0) << "reserved";
    EXPECT_EQ(r.Word(), 1) << "type: icons";
    // Fatal, because the loop reads exactly 13 entries of 14 bytes each, and a different count
    // would make its messages meaningless.
    ASSERT_EQ(r.Word(), 13);
    struct Image {
        int size, bits, colours;
    };
    // In directory order, which is also the order of the image ids from 1 to 13. The colour count
    // is 16 for four-bit images and 0 from eight bits up, since 256 does not fit into its one
    // byte.
    const Image expected[13] = {
        {48, 4, 16}, {32, 4, 16},  {24, 4, 16}, {16, 4, 16}, {48, 8, 0},  {32, 8, 0},  {24, 8, 0},
        {16, 8, 0},  {256, 32, 0}, {48, 32, 0}, {32, 32, 0}, {24, 32, 0}, {16, 32, 0},
    };
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE("image " + std::to_string(i + 1));
        const int width = r.Byte();
        const int height = r.Byte();
        const int colours = r.Byte();
        // Skips the entry's reserved byte to stay in step with the layout.
        r.Byte();
        EXPECT_EQ(r.Word(), 1) << "planes";
        const int bits = r.Word();
        const DWORD bytes = r.Dword();
        const int id = r.Word();
        // 256 pixels are written as 0 in the directory's one byte.
        EXPECT_EQ(width == 0 ? 256 : width, expected[i].size);
        EXPECT_EQ(height == 0 ? 256 : height, expected[i].size);
        EXPECT_EQ(colours, expected[i].colours);
        EXPECT_EQ(bits, expected[i].bits);
        EXPECT_EQ(id, i + 1);
        // In a resource group the last field of an entry is the id of an RT_ICON resource, where
        // an .ico file would have an offset; the image is fetched separately by it.
        const Bytes image = Resource(RT_ICON, id, kPolish);
        // The directory's length must agree with the resource itself. It is fatal because the
        // checks below index into the image.
        ASSERT_EQ(image.size(), bytes);
        if (expected[i].size == 256) {
            EXPECT_EQ(HexBytes(Bytes(image.begin(), image.begin() + 8)), "89504e470d0a1a0a")
                << "not a PNG";
        } else {
            // A bitmap with its AND mask: twice the height.
            ASSERT_GE(image.size(), 40u);
            EXPECT_EQ(Le32(image, 0), 40u) << "BITMAPINFOHEADER";
            EXPECT_EQ(Le32(image, 4), static_cast<DWORD>(expected[i].size));
            // The stored height counts the colour rows and the mask rows together, so a 48-pixel
            // image says 96.
            EXPECT_EQ(Le32(image, 8), static_cast<DWORD>(2 * expected[i].size));
            // The bit count is a 16-bit field at offset 14 of the header, low byte first.
            EXPECT_EQ(image[14] | image[15] << 8, expected[i].bits);
        }
    }
}

using Strings = std::vector<std::pair<const wchar_t*, const char*>>;

// The version block of program says 1.0.0.1 in its fixed part and holds the
// entries of strings in its one string table, English (United States) in
// Unicode.
void ExpectVersionBlock(const std::wstring& program, const Strings& strings)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The pointers that VerQueryValueW gives point into info, so they are valid only as long as
    // that buffer and are not freed.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each half packs two 16-bit parts, the more significant one on top: 0x00010000 is 1.0 and
    // 0x00000001 is 0.1, together 1.0.0.1.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, static_cast<DWORD>(MORVA_DEBUG_BUILD ? VS_FF_DEBUG : 0));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // Four bytes are a single pair of language and code page; a second translation would make it
    // eight.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    for (const auto& [key, value] : strings) {
        SCOPED_TRACE(Utf8(key));
        wchar_t* text = nullptr;
        // The table's name is the translation pair in hex: 0x0409, then 1200 as 04B0. Only the
        // keys passed in are looked up.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        ASSERT_TRUE(
            VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &length));
        EXPECT_EQ(Utf8(text), value);
    }
}

TEST_F(Resources, VersionBlockSaysOnePointZeroPointZeroPointOne)
{
    // The version functions do not report which id and language they used, so both are checked on
    // the resource first.
    ASSERT_FALSE(Resource(RT_VERSION, 1, kEnglishUs).empty())
        << "no version block 1 in English (United States)";
    ExpectVersionBlock(g_program, {
                                      {L"FileDescription", "Morva"},
                                      {L"FileVersion", "1.0.0.1"},
                                      {L"InternalName", "Morva.exe"},
                                      {L"OriginalFilename", "Morva.exe"},
                                      {L"ProductVersion", "1.0.0.1"},
                                  });
}

TEST_F(Resources, TheCommandLineToolHasAVersionBlockAndAManifestOfItsOwn)
{
    // Replaces the desktop program that SetUp loaded; Resource reads from the command-line tool
    // from here on.
    Load(g_cli);
    ASSERT_FALSE(Resource(RT_VERSION, 1, kEnglishUs).empty())
        << "no version block 1 in English (United States)";
    ExpectVersionBlock(g_cli, {
                                  {L"FileDescription", "morva-cli"},
                                  {L"FileVersion", "1.0.0.1"},
                                  {L"InternalName", "morva-cli.exe"},
                                  {L"OriginalFilename", "morva-cli.exe"},
                                  {L"ProductName", "Morva"},
                                  {L"ProductVersion", "1.0.0.1"},
                              });
    const std::string manifest = TextOf(Resource(RT_MANIFEST, 1, kEnglishUs));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that gives 0 or npos.
    EXPECT_EQ(manifest.rfind("\xEF\xBB\xBF<?xml", 0), 0u)
        << "no manifest 1 with a UTF-8 byte-order mark";
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

// A windows setting of program's manifest as the platform reads it, through
// an activation context made from the manifest; "" when it has none.
std::string ManifestSetting(const std::wstring& program, const wchar_t* space, const wchar_t* name)
{
    ACTCTXW actCtx{};
    actCtx.cbSize = sizeof actCtx;
    // Makes the platform honour lpResourceName, which picks manifest 1 out of the program.
    actCtx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    actCtx.lpSource = program.c_str();
    actCtx.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = CreateActCtxW(&actCtx);
    if (context == INVALID_HANDLE_VALUE) {
        // The recorded failure keeps this case apart from a setting that is merely absent: both
        // return "", and one test expects exactly that.
        ADD_FAILURE() << "the platform takes no manifest from " << Utf8(program) << ": "
                      << GetLastError();
        return {};
    }
    wchar_t value[64] = {};
    SIZE_T written = 0;
    const BOOL found = QueryActCtxSettingsW(0, context, space, name, value, 64, &written);
    // The value has been copied into the local buffer by now, so the context can go before the
    // result is built.
    ReleaseActCtx(context);
    return found ? Utf8(value) : std::string();
}

// Both programs take paths of any length where the system allows them; only
// morva-cli.exe, whose every string is UTF-8, asks for the UTF-8 code page:
// the desktop program calls the platform's wide functions alone.
TEST(Manifests, ThePlatformReadsLongPathsAndTheCodePageFromThem)
{
    // A setting is found only under the namespace that defines it, so each query must pair the
    // name with the right one of these.
    const wchar_t* const k2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
    const wchar_t* const k2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
    const wchar_t* const k2019 = L"http://schemas.microsoft.com/SMI/2019/WindowsSettings";
    EXPECT_EQ(ManifestSetting(g_program, k2005, L"dpiAware"), "true");
    EXPECT_EQ(ManifestSetting(g_program, k2016, L"longPathAware"), "true");
    EXPECT_EQ(ManifestSetting(g_program, k2019, L"activeCodePage"), "");
    EXPECT_EQ(ManifestSetting(g_cli, k2016, L"longPathAware"), "true");
    EXPECT_EQ(ManifestSetting(g_cli, k2019, L"activeCodePage"), "UTF-8");
}

TEST_F(Resources, ManifestAsksForCommonControlsSixOnX86)
{
    const Bytes manifest = Resource(RT_MANIFEST, 1, kEnglishUs);
    ASSERT_FALSE(manifest.empty()) << "no manifest 1 in English (United States)";
    const std::string text = TextOf(manifest);
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF<?xml", 0), 0u) << "no UTF-8 byte-order mark";
    // These are literal matches on the XML text, so a change of quoting or spacing inside a part
    // fails even if the platform would read the same meaning.
    for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "processorArchitecture=\"x86\"", "publicKeyToken=\"6595b64144ccf1df\"",
                             "level=\"asInvoker\"", ">true</dpiAware>", ">true</longPathAware>"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

}  // namespace

// The wide entry point keeps paths intact that the ANSI code page could not express.
int wmain(int argc, wchar_t** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Counted after InitGoogleTest, which removes its own flags from the arguments; what remains
    // is the test's name and the two paths. The exit code 2 differs from the 1 of failed tests.
    if (argc != 3) {
        std::fprintf(stderr, "usage: resources_test Morva.exe morva-cli.exe\n");
        return 2;
    }
    g_program = argv[1];
    g_cli = argv[2];
    return RUN_ALL_TESTS();
}
