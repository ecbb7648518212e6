// The validators of file pieces: If-Match against a version tag,
// Want-Content-Digest, and Content-Digest values as senders may write them.
#include "core/ContentCheck.h"
#include "core/DeviceIdentity.h"

#include <QtTest>

// Each slot with a _data partner runs once for every row the partner adds, and QFETCH reads that
// row's values by column name.
class TestContentCheck : public QObject {
    Q_OBJECT
private slots:
    void ifMatch_data();
    void ifMatch();
    void digestChosen_data();
    void digestChosen();
    void crc32cValues();
    void crc32cLongRuns_data();
    void crc32cLongRuns();
    void digestField_data();
    void digestField();
    void featuresInIdentity();
};

// Every row is checked against the tag "1-2-3" with its quotes, so the quotes are part of the tag:
// an unquoted or half-quoted value fails, a W/ prefix fails, and a list matches when one entry
// matches even with spaces around the commas.
void TestContentCheck::ifMatch_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<bool>("accepts");
    QTest::newRow("same") << "\"1-2-3\"" << true;
    QTest::newRow("another") << "\"1-2-4\"" << false;
    QTest::newRow("in a list") << "\"x\", \"1-2-3\" ,\"y\"" << true;
    QTest::newRow("any") << "*" << true;
    QTest::newRow("weak never matches") << "W/\"1-2-3\"" << false;
    QTest::newRow("unquoted") << "1-2-3" << false;
    QTest::newRow("prefix") << "\"1-2-3" << false;
    QTest::newRow("blank") << "  " << false;
}

void TestContentCheck::ifMatch()
{
    QFETCH(QString, header);
    QFETCH(bool, accepts);
    QCOMPARE(ifMatchAccepts(header.toStdString(), "\"1-2-3\""), accepts);
    QVERIFY(!ifMatchAccepts("\"1-2-3\"", "")); // no version known: nothing matches but "*"
}

// Higher weights win and a weight of zero refuses an algorithm, so "sha-256=3, CRC32C=10" picks
// crc32c because 10 beats 3. Names are matched whole and in any case, which is why "sha-2560"
// counts for nothing. An entry whose weight is not a number drops out, so "crc32c=x, sha-256=1"
// leaves only sha-256.
void TestContentCheck::digestChosen_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("kind");
    // The kinds are held as int because the column is an int column; the result is cast the same
    // way at the comparison.
    const int none = int(DigestKind::None), sha = int(DigestKind::Sha256), crc = int(DigestKind::Crc32c);
    QTest::newRow("ours") << "crc32c=2, sha-256=1" << crc;
    QTest::newRow("sha-256 alone") << "sha-256" << sha;
    QTest::newRow("any case") << "SHA-256" << sha;
    QTest::newRow("sha-256 weighted") << "sha-512=3, sha-256=10" << sha;
    QTest::newRow("sha-256 refused") << "sha-256=0" << none;
    QTest::newRow("weight 00") << "sha-256=00" << none;
    QTest::newRow("lookalike") << "sha-2560, crc32cc" << none;
    QTest::newRow("a tie goes to sha-256") << "crc32c, sha-256" << sha;
    QTest::newRow("crc32c preferred") << "sha-256=3, CRC32C=10" << crc;
    QTest::newRow("crc32c refused") << "crc32c=0, sha-256=1" << sha;
    QTest::newRow("a weight that is none") << "crc32c=x, sha-256=1" << sha;
    QTest::newRow("others only") << "sha-512=9, md5" << none;
    QTest::newRow("empty") << "" << none;
}

void TestContentCheck::digestChosen()
{
    QFETCH(QString, header);
    QFETCH(int, kind);
    QCOMPARE(int(wantedDigest(header.toStdString())), kind);
}

void TestContentCheck::crc32cValues()
{
    // The check value of CRC32C, fed whole and in pieces, and its field.
    Crc32c crc;
    crc.add("123456789", 9);
    QCOMPARE(crc.finish(), std::string("\xe3\x06\x92\x83", 4));
    // After reset the same object starts a new sum, and feeding "1234" then "56789" must give the
    // same four bytes, so the state carries from one add call to the next.
    crc.reset();
    crc.add("1234", 4);
    crc.add("56789", 5);
    QCOMPARE(crc.finish(), std::string("\xe3\x06\x92\x83", 4));
    // The field is the algorithm name, then the raw bytes in base64 between colons, as the
    // expected text shows.
    const std::string field = PieceDigest::field(DigestKind::Crc32c, "123456789", 9);
    QCOMPARE(field, std::string("crc32c=:4waSgw==:"));
    // Parsing the field back must give the same kind and the same four raw bytes.
    const std::optional<DigestValue> read = digestFromField(field);
    QVERIFY(read && read->kind == DigestKind::Crc32c && read->bytes == std::string("\xe3\x06\x92\x83", 4));
    // Long enough for the eight-byte steps, at an odd start.
    const std::string text = "x" + std::string(1000, 'a');
    // fast takes 1000 bytes in one call from offset 1, which is not aligned, while slow takes them
    // one at a time; equal results show that the wide path and the byte path agree.
    Crc32c fast, slow;
    fast.add(text.data() + 1, 1000);
    for (size_t i = 1; i < text.size(); ++i)
        slow.add(text.data() + i, 1);
    QCOMPARE(fast.finish(), slow.finish());
    // sha-256 is taken first; a malformed one is not passed over for crc32c.
    const std::string both = field + ", " + PieceDigest::field(DigestKind::Sha256, "abc", 3);
    QCOMPARE(int(digestFromField(both)->kind), int(DigestKind::Sha256));
    // One malformed sha-256 entry makes the whole field fail, even though a valid crc32c entry
    // sits beside it.
    QVERIFY(!digestFromField(field + ", sha-256=:AAAA:"));
    QVERIFY(!digestFromField("crc32c=:4waSgw=:"));
    // Eight base64 characters decode to six bytes, not the four that a crc32c value holds.
    QVERIFY(!digestFromField("crc32c=:4waSgwAA:"));
}

void TestContentCheck::crc32cLongRuns_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    // Lengths around the blocks that are taken in three lanes (3 x 256 and
    // 3 x 8192 bytes), at even and odd starts.
    QTest::newRow("short block less one") << 0 << 767;
    QTest::newRow("short block") << 0 << 768;
    QTest::newRow("short block and a tail, odd start") << 3 << 768 + 13;
    QTest::newRow("long block less one") << 1 << 3 * 8192 - 1;
    QTest::newRow("long block") << 0 << 3 * 8192;
    QTest::newRow("two long blocks, short ones, a tail") << 5 << 6 * 8192 + 2 * 768 + 7;
    QTest::newRow("a piece of 64 KiB") << 0 << 65536;
}

void TestContentCheck::crc32cLongRuns()
{
    QFETCH(int, start);
    QFETCH(int, length);
    // The buffer holds start extra bytes in front, so the data begins at that offset and is not
    // aligned.
    std::string bytes(size_t(start + length), '\0');
    uint32_t x = 7;
    for (char &c : bytes) {
        // A linear congruential step keeps the top byte, so every run gets the same bytes.
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    const char *data = bytes.data() + start;
    Crc32c whole, byByte, split;
    whole.add(data, size_t(length));
    for (int i = 0; i < length; ++i)
        byByte.add(data + i, 1);
    // The cut falls at length/3+1, off the block edges. For a length of 768 the first add takes
    // 257 bytes and the second takes 511.
    split.add(data, size_t(length) / 3 + 1);
    split.add(data + length / 3 + 1, size_t(length - length / 3 - 1));
    QCOMPARE(whole.finish(), byByte.finish());
    QCOMPARE(split.finish(), byByte.finish());
}

void TestContentCheck::digestField_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<bool>("valid");
    // SHA-256 of "abc".
    const QString abc = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
    QTest::newRow("ours") << QString("sha-256=:%1:").arg(abc) << true;
    QTest::newRow("among others") << QString("sha-512=:AAAA:, sha-256=:%1:").arg(abc) << true;
    QTest::newRow("no colons") << QString("sha-256=%1").arg(abc) << false;
    // 32 base64 characters decode to 24 bytes, fewer than the 32 bytes of a SHA-256 value.
    QTest::newRow("short") << "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qc:" << false;
    // These 44 characters have the length of a real value but are not base64.
    QTest::newRow("not base64") << QString("sha-256=:%1:").arg(QString(44, '!')) << false;
    // A valid 32-byte value under another algorithm's name is not read as sha-256.
    QTest::newRow("other algorithm") << QString("sha-512=:%1:").arg(abc) << false;
    QTest::newRow("empty") << "" << false;
}

void TestContentCheck::digestField()
{
    QFETCH(QString, header);
    QFETCH(bool, valid);
    // On success the value is the raw 32-byte digest, not its base64 text.
    const std::optional<std::string> value = sha256FromField(header.toStdString());
    QCOMPARE(value.has_value(), valid);
    // The digest is fed in two parts, so it also checks that the state carries from one add call
    // to the next.
    Sha256 sha;
    sha.add("a", 1);
    sha.add("bc", 2);
    const std::string abc = sha.finish();
    if (valid)
        QCOMPARE(*value, abc);
    // The field a sender writes reads back as the same value.
    QCOMPARE(sha256FromField(PieceDigest::field(DigestKind::Sha256, "abc", 3)), std::optional<std::string>(abc));
}

void TestContentCheck::featuresInIdentity()
{
    DeviceIdentity me;
    me.uid = "u";
    me.features = kOwnFeatures;
    // The features survive a masked export and read back unchanged.
    JsonPtr json = deviceIdentityToJson(me, true);
    QCOMPARE(deviceIdentityFromJson(json.get()).features, kOwnFeatures);
    // A peer's list is read as far as it holds short names, and no further.
    JsonPtr hostile =
        jsonParse(R"({"uid":"p","features":["etag",7,")" + std::string(40, 'x') + R"(",{"a":1},"digest"]})");
    // Entries that are not strings, and the 40-character string, are passed over, while "digest"
    // after them is still kept.
    QCOMPARE(deviceIdentityFromJson(hostile.get()).features, (std::vector<std::string>{"etag", "digest"}));
    // A features value that is a single string rather than a list reads as no features.
    QVERIFY(deviceIdentityFromJson(jsonParse(R"({"uid":"p","features":"etag"})").get()).features.empty());
    // No features: no member, as peers that know none expect.
    QVERIFY(jsonText(deviceIdentityToJson(DeviceIdentity{}, true).get()).find("features") == std::string::npos);
}

QTEST_APPLESS_MAIN(TestContentCheck)
#include "tst_contentcheck.moc"
