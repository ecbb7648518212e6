// The validators of file pieces: If-Match against a version tag,
// Want-Content-Digest, and Content-Digest values as senders may write them.
#include "core/ContentCheck.h"
#include "core/DeviceIdentity.h"

#include <QtTest>

class TestContentCheck : public QObject {
    Q_OBJECT
private slots:
    void ifMatch_data();
    void ifMatch();
    void wantDigest_data();
    void wantDigest();
    void digestField_data();
    void digestField();
    void featuresInIdentity();
};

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

void TestContentCheck::wantDigest_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<bool>("wanted");
    QTest::newRow("plain") << "sha-256" << true;
    QTest::newRow("any case") << "SHA-256" << true;
    QTest::newRow("weighted") << "sha-512=3, sha-256=10" << true;
    QTest::newRow("weight 0") << "sha-256=0" << false;
    QTest::newRow("weight 00") << "sha-256=00" << false;
    QTest::newRow("other only") << "sha-512" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("lookalike") << "sha-2560" << false;
}

void TestContentCheck::wantDigest()
{
    QFETCH(QString, header);
    QFETCH(bool, wanted);
    QCOMPARE(wantsSha256(header.toStdString()), wanted);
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
    QTest::newRow("short") << "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qc:" << false;
    QTest::newRow("not base64") << QString("sha-256=:%1:").arg(QString(44, '!')) << false;
    QTest::newRow("other algorithm") << QString("sha-512=:%1:").arg(abc) << false;
    QTest::newRow("empty") << "" << false;
}

void TestContentCheck::digestField()
{
    QFETCH(QString, header);
    QFETCH(bool, valid);
    const std::optional<std::string> value = sha256FromField(header.toStdString());
    QCOMPARE(value.has_value(), valid);
    Sha256 sha;
    sha.add("a", 1);
    sha.add("bc", 2);
    const std::string abc = sha.finish();
    if (valid)
        QCOMPARE(*value, abc);
    // The field a sender writes reads back as the same value.
    QCOMPARE(sha256FromField(Sha256::field("abc", 3)), std::optional<std::string>(abc));
}

void TestContentCheck::featuresInIdentity()
{
    DeviceIdentity me;
    me.uid = "u";
    me.features = kOwnFeatures;
    JsonPtr json = deviceIdentityToJson(me, true);
    QCOMPARE(deviceIdentityFromJson(json.get()).features, kOwnFeatures);
    // A peer's list is read as far as it holds short names, and no further.
    JsonPtr hostile =
        jsonParse(R"({"uid":"p","features":["etag",7,")" + std::string(40, 'x') + R"(",{"a":1},"digest"]})");
    QCOMPARE(deviceIdentityFromJson(hostile.get()).features, (std::vector<std::string>{"etag", "digest"}));
    QVERIFY(deviceIdentityFromJson(jsonParse(R"({"uid":"p","features":"etag"})").get()).features.empty());
    // No features: no member, as peers that know none expect.
    QVERIFY(jsonText(deviceIdentityToJson(DeviceIdentity{}, true).get()).find("features") == std::string::npos);
}

QTEST_APPLESS_MAIN(TestContentCheck)
#include "tst_contentcheck.moc"
