// The Windows resources, which no build on this system compiles: the
// application manifest must be a well-formed UTF-8 document with a byte-order
// mark and its three declarations (a broken manifest stops the program from
// starting at all), and the version block that the build writes into the
// resource script must carry the version the build gives the program, with
// its string table in order.
#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QXmlStreamReader>

namespace {

// Namespace names are compared as plain text, so they must equal the manifest's xmlns values
// character for character.
const QString kAsmV1 = QStringLiteral("urn:schemas-microsoft-com:asm.v1");
const QString kAsmV3 = QStringLiteral("urn:schemas-microsoft-com:asm.v3");
const QString kWindowsSettings2005 =
    QStringLiteral("http://schemas.microsoft.com/SMI/2005/WindowsSettings");

// A file that can't be opened gives the same empty array as an empty file. Both tests then fail on
// their first check of the content.
QByteArray ReadFile(const char* path)
{
    QFile file(QString::fromUtf8(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One element of the manifest: its attributes and its text.
struct Element {
    // Keyed by local name, without the attribute's namespace. Being a map, it compares equal
    // whatever order the manifest writes them in.
    QMap<QString, QString> attributes;
    QString text;
};

// Every element by its path of "{namespace}name" steps from the root.
QMap<QString, Element> Elements(const QByteArray& document, QString* error)
{
    QMap<QString, Element> elements;
    QStringList path;
    QXmlStreamReader xml(document);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            // A step looks like {urn:schemas-microsoft-com:asm.v1}assembly. Namespace names may
            // contain slashes themselves, so a joined path is good for lookup but can't be split
            // back into steps.
            path << QStringLiteral("{%1}%2").arg(xml.namespaceUri(), xml.name());
            // The subscript creates the entry even for an element with no attributes or text, so
            // contains() can find it. Siblings with the same path share one entry: later
            // attributes overwrite earlier ones and texts are joined.
            Element& element = elements[path.join(QLatin1Char('/'))];
            for (const QXmlStreamAttribute& attribute : xml.attributes()) {
                element.attributes.insert(attribute.name().toString(),
                                          attribute.value().toString());
            }
        } else if (xml.isCharacters() && !xml.isWhitespace()) {
            // Appended, because the reader may deliver one element's text in several pieces, for
            // instance around a comment.
            elements[path.join(QLatin1Char('/'))].text += xml.text();
        } else if (xml.isEndElement()) {
            // An empty-element tag also yields an end token, so each step pushed is popped again.
            path.removeLast();
        }
    }
    // atEnd() is also true after a parse error, so the loop ends either way and only this tells
    // the two apart. The map then holds just what came before the error.
    if (xml.hasError()) {
        *error = xml.errorString();
    }
    return elements;
}

// Builds a lookup key in the format Elements() uses; the two must change together.
QString At(std::initializer_list<std::pair<const QString&, const char*>> steps)
{
    QStringList path;
    for (const auto& [ns, name] : steps) {
        path << QStringLiteral("{%1}%2").arg(ns, QLatin1String(name));
    }
    return path.join(QLatin1Char('/'));
}

}  // namespace

class TestWindowsResources : public QObject {
    Q_OBJECT

private slots:
    void manifest()
    {
        const QByteArray document = ReadFile(MORVA_MANIFEST_FILE);
        // Checked on the raw bytes, since the parsed elements don't show whether a byte-order mark
        // was there.
        QVERIFY(document.startsWith("\xEF\xBB\xBF<?xml"));
        QVERIFY(document.contains("encoding=\"UTF-8\""));
        QString error;
        const QMap<QString, Element> elements = Elements(document, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        const QString root = At({{kAsmV1, "assembly"}});
        // Subscripting a const map with an absent key gives an empty Element, so presence is
        // checked first to tell a missing element from a wrong attribute.
        QVERIFY(elements.contains(root));
        QCOMPARE(elements[root].attributes.value(QStringLiteral("manifestVersion")),
                 QStringLiteral("1.0"));

        // Version 6 of the common controls.
        const QString identity = At({{kAsmV1, "assembly"},
                                     {kAsmV1, "dependency"},
                                     {kAsmV1, "dependentAssembly"},
                                     {kAsmV1, "assemblyIdentity"}});
        QVERIFY(elements.contains(identity));
        const QMap<QString, QString> expected = {
            {QStringLiteral("type"), QStringLiteral("win32")},
            {QStringLiteral("name"), QStringLiteral("Microsoft.Windows.Common-Controls")},
            {QStringLiteral("version"), QStringLiteral("6.0.0.0")},
            {QStringLiteral("processorArchitecture"), QStringLiteral("x86")},
            {QStringLiteral("publicKeyToken"), QStringLiteral("6595b64144ccf1df")},
            {QStringLiteral("language"), QStringLiteral("*")},
        };
        // The whole map is compared, so an additional attribute fails as well as a missing one.
        QCOMPARE(elements[identity].attributes, expected);

        // No elevation.
        const QString level = At({{kAsmV1, "assembly"},
                                  {kAsmV3, "trustInfo"},
                                  {kAsmV3, "security"},
                                  {kAsmV3, "requestedPrivileges"},
                                  {kAsmV3, "requestedExecutionLevel"}});
        QVERIFY(elements.contains(level));
        QCOMPARE(elements[level].attributes.value(QStringLiteral("level")),
                 QStringLiteral("asInvoker"));
        QCOMPARE(elements[level].attributes.value(QStringLiteral("uiAccess")),
                 QStringLiteral("false"));

        // Aware of the display's DPI.
        const QString dpi = At({{kAsmV1, "assembly"},
                                {kAsmV3, "application"},
                                {kAsmV3, "windowsSettings"},
                                {kWindowsSettings2005, "dpiAware"}});
        QVERIFY(elements.contains(dpi));
        // The text isn't trimmed: a line break around the word would fail here.
        QCOMPARE(elements[dpi].text, QStringLiteral("true"));
    }

    void versionBlock()
    {
        // The script the build makes from morva.rc.in, every value filled in.
        const QString script = QString::fromUtf8(ReadFile(MORVA_RC_FILE));
        // An empty script would pass the next check, having no placeholder sign in it.
        QVERIFY(!script.isEmpty());
        QVERIFY2(!script.contains(QLatin1Char('@')), qPrintable(script));
        const QString version = QStringLiteral(MORVA_VERSION);
        // Pins the build's version, so raising it means changing this literal too.
        QCOMPARE(version, QStringLiteral("1.0.0.1"));
        const QString numbers = QString(version).replace(QLatin1Char('.'), QLatin1Char(','));
        for (const char* field : {"FILEVERSION", "PRODUCTVERSION"}) {
            // Takes one unbroken run of characters to the line's end, so "1, 0, 0, 1" with spaces
            // doesn't match. Without a match the capture is empty and the comparison fails.
            const QRegularExpression line(
                QStringLiteral("^\\s*%1\\s+(\\S+)\\s*$").arg(QLatin1String(field)),
                QRegularExpression::MultilineOption);
            QCOMPARE(line.match(script).captured(1), numbers);
        }

        // The one string table, its entries in order, and its translation.
        QVERIFY(script.contains(QStringLiteral("BLOCK \"040904B0\"")));
        QStringList entries;
        const QRegularExpression value(QStringLiteral("VALUE \"(\\w+)\", (.+)$"),
                                       QRegularExpression::MultilineOption);
        for (auto it = value.globalMatch(script); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            entries << match.captured(1) + QLatin1Char('=') + match.captured(2).trimmed();
        }
        const QString quoted = QLatin1Char('"') + version + QLatin1Char('"');
        // Order, duplicates and extra entries all count. The translation pair repeats the block
        // name in numbers: 0409 is 0x409, and hexadecimal 04B0 is 1200.
        QCOMPARE(entries, QStringList({
                              QStringLiteral("FileDescription=\"Morva\""),
                              QStringLiteral("FileVersion=") + quoted,
                              QStringLiteral("InternalName=\"Morva.exe\""),
                              QStringLiteral("OriginalFilename=\"Morva.exe\""),
                              QStringLiteral("ProductVersion=") + quoted,
                              QStringLiteral("Translation=0x409, 1200"),
                          }));
    }
};

// Needs no application object, as the tests only read files and compare strings.
QTEST_APPLESS_MAIN(TestWindowsResources)
#include "windows_resources_test.moc"
