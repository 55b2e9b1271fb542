// The application icon: the directory of morva.ico read byte by byte, and
// each image's header checked against its directory entry.
#include <QByteArray>
#include <QFile>
#include <QTest>
#include <QtEndian>

namespace {

quint16 U16(const QByteArray& b, int at) { return qFromLittleEndian<quint16>(b.constData() + at); }
quint32 U32(const QByteArray& b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); }
qint32 S32(const QByteArray& b, int at) { return qFromLittleEndian<qint32>(b.constData() + at); }

struct Image {
    int side;
    int bits;
    int colours;  // as the directory states it
    bool png;
};

// The icon group's images, in directory order.
const Image kImages[] = {
    {48, 4, 16, false}, {32, 4, 16, false}, {24, 4, 16, false}, {16, 4, 16, false},
    {48, 8, 0, false},  {32, 8, 0, false},  {24, 8, 0, false},  {16, 8, 0, false},
    {256, 32, 0, true}, {48, 32, 0, false}, {32, 32, 0, false}, {24, 32, 0, false},
    {16, 32, 0, false},
};

// Bytes of one row of a bitmap, padded to four.
int RowBytes(int side, int bits) { return ((side * bits + 31) / 32) * 4; }

}  // namespace

class TestIcon : public QObject {
    Q_OBJECT

private slots:
    void directoryAndImages()
    {
        QFile file(QStringLiteral(MORVA_ICON_FILE));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray ico = file.readAll();
        QVERIFY(ico.size() >= 6 + 13 * 16);
        QCOMPARE(U16(ico, 0), quint16(0));
        QCOMPARE(U16(ico, 2), quint16(1));  // an icon, not a cursor
        QCOMPARE(U16(ico, 4), quint16(13));

        for (int i = 0; i < 13; ++i) {
            const Image& want = kImages[i];
            const int entry = 6 + i * 16;
            const QString where = QStringLiteral("image %1").arg(i + 1);
            const int side = want.side == 256 ? 0 : want.side;  // 256 is stored as 0
            QVERIFY2(quint8(ico[entry]) == side && quint8(ico[entry + 1]) == side,
                     qPrintable(where));
            QCOMPARE(int(quint8(ico[entry + 2])), want.colours);
            QCOMPARE(int(quint8(ico[entry + 3])), 0);
            QCOMPARE(int(U16(ico, entry + 4)), 1);  // one plane
            QCOMPARE(int(U16(ico, entry + 6)), want.bits);
            const quint32 size = U32(ico, entry + 8);
            const quint32 offset = U32(ico, entry + 12);
            QVERIFY2(offset + size <= quint32(ico.size()), qPrintable(where));
            const QByteArray data = ico.mid(int(offset), int(size));

            if (want.png) {
                // PNG signature, then IHDR: 256 x 256, 8 bits, colour type 6 (RGBA).
                QVERIFY(data.startsWith(QByteArrayLiteral("\x89PNG\r\n\x1a\n")));
                QCOMPARE(data.mid(12, 4), QByteArrayLiteral("IHDR"));
                QCOMPARE(qFromBigEndian<quint32>(data.constData() + 16), quint32(256));
                QCOMPARE(qFromBigEndian<quint32>(data.constData() + 20), quint32(256));
                QCOMPARE(int(quint8(data[24])), 8);
                QCOMPARE(int(quint8(data[25])), 6);
                continue;
            }
            // A bitmap: its header, the palette of the low depths, the colour
            // rows and the AND mask rows, nothing missing.
            QCOMPARE(U32(data, 0), quint32(40));
            QCOMPARE(S32(data, 4), want.side);
            QCOMPARE(S32(data, 8), 2 * want.side);  // colour image and mask
            QCOMPARE(int(U16(data, 12)), 1);
            QCOMPARE(int(U16(data, 14)), want.bits);
            const int palette = want.bits <= 8 ? 4 * (1 << want.bits) : 0;
            const int expected = 40 + palette + want.side * RowBytes(want.side, want.bits) +
                                 want.side * RowBytes(want.side, 1);
            QCOMPARE(int(size), expected);
            if (want.bits == 32) {
                // An alpha channel that is used: the rounded corner is clear,
                // the middle opaque. Rows run bottom-up, BGRA.
                const int pixels = 40;
                const auto alpha = [&](int x, int y) {
                    return quint8(data[pixels + (want.side - 1 - y) * want.side * 4 + x * 4 + 3]);
                };
                QCOMPARE(int(alpha(0, 0)), 0);
                QCOMPARE(int(alpha(want.side / 2, want.side / 2)), 255);
            }
        }
    }
};

QTEST_APPLESS_MAIN(TestIcon)
#include "icon_test.moc"
