/*
 * Pins down how a comma-separated list of accept rules is read, written back and applied to an
 * offered MIME type and file name. AcceptPolicy::parsing turns the list into ordered AcceptRule
 * values, whose text must read back as the same policy. The slots ending in _data supply rows that
 * Qt Test feeds one by one to the slot of the same name; the others are single cases. The slots
 * share no state, so their order does not matter.
 */
#include "OrvoNearcast/AcceptPolicy.h"

#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;
using OptText = std::optional<QString>;

class TestAcceptPolicy : public QObject
{
    Q_OBJECT

private slots:
    void token_data();
    void token();
    void parsingList();
    void invalidOnlyIsEmpty();
    void mimeType_data();
    void mimeType();
    void extension_data();
    void extension();
    void accepts_data();
    void accepts();
    void equalityAndHash();
};

void TestAcceptPolicy::token_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("ruleString"); // empty: no rule
    // Held as int; the -1 in the rows without a rule is not compared, because token() returns
    // before it reaches the kind.
    QTest::addColumn<int>("kind");
    using K = AcceptRule::Kind;
    QTest::newRow("wildcard") << u"image/*"_s << u"image/*"_s << int(K::mimeWildcard);
    QTest::newRow("exact upper") << u"Text/Plain"_s << u"text/plain"_s << int(K::mimeExact);
    QTest::newRow("extension") << u" .PDF "_s << u".pdf"_s << int(K::fileExtension);
    QTest::newRow("double extension") << u".tar.gz"_s << u".tar.gz"_s << int(K::fileExtension);
    // Outer white space, line feed included, is trimmed first, so this is exactly the match-all
    // token.
    QTest::newRow("anything") << u"  */*\n"_s << u"*/*"_s << int(K::anything);
    // White space inside a token is kept, so the type here is a star plus a space. That makes it a
    // wildcard for this odd type, not the match-all rule.
    QTest::newRow("star star spaced") << u"* /*"_s << u"* /*"_s << int(K::mimeWildcard);
    // A star before the slash is a literal character, not a wildcard; accepts_data() shows that
    // this rule does not match text/plain.
    QTest::newRow("star type") << u"*/plain"_s << u"*/plain"_s << int(K::mimeExact);
    QTest::newRow("spaces kept") << u"text / plain"_s << u"text / plain"_s << int(K::mimeExact);
    QTest::newRow("a/b/c") << u"a/b/c"_s << u"a/b/c"_s << int(K::mimeExact);
    QTest::newRow("bare word") << u"pdf"_s << QString() << -1;
    QTest::newRow("lone slash") << u"/"_s << QString() << -1;
    QTest::newRow("lone dot") << u"."_s << QString() << -1;
    QTest::newRow("no subtype") << u"text/"_s << QString() << -1;
    QTest::newRow("no type") << u"/plain"_s << QString() << -1;
    QTest::newRow("blank") << u" \t "_s << QString() << -1;
}

void TestAcceptPolicy::token()
{
    QFETCH(QString, token);
    QFETCH(QString, ruleString);
    QFETCH(int, kind);
    const auto rule = AcceptRule::fromToken(token);
    // Settles whether there is a rule before the optional is dereferenced below.
    QCOMPARE(rule.has_value(), !ruleString.isEmpty());
    if (!rule)
        return;
    QCOMPARE(rule->ruleString(), ruleString);
    QCOMPARE(int(rule->kind()), kind);
    // The rule text reads back as the same rule.
    QVERIFY(AcceptRule::fromToken(rule->ruleString()) == rule);
}

void TestAcceptPolicy::parsingList()
{
    const AcceptPolicy policy = AcceptPolicy::parsing(u"image/*, .PDF ,text/plain"_s);
    // The parentheses around the list keep the commas inside its braces from splitting the macro's
    // argument. fileExtension takes pdf without the dot, and the rule text puts the dot back.
    QVERIFY(policy.rules == (QList<AcceptRule>{AcceptRule::mimeWildcard(u"image"_s), AcceptRule::fileExtension(u"pdf"_s),
                                               AcceptRule::mimeExact(u"text"_s, u"plain"_s)}));
    QCOMPARE(policy.ruleStrings(), (QStringList{u"image/*"_s, u".pdf"_s, u"text/plain"_s}));
    QCOMPARE(policy.txtValue(), u"image/*,.pdf,text/plain"_s);
    QCOMPARE(AcceptPolicy::fromRuleStrings(policy.ruleStrings()), policy);
    QCOMPARE(AcceptPolicy::parsing(policy.txtValue()), policy);

    // Duplicates stay; empty pieces and non-rules are skipped in place.
    const AcceptPolicy mixed = AcceptPolicy::parsing(u",.a,,nope,.a,"_s);
    QCOMPARE(mixed.txtValue(), u".a,.a"_s);
    // Non-rules drop out here as they do in parsing: x and the empty string go, the match-all rule
    // stays.
    QCOMPARE(AcceptPolicy::fromRuleStrings({u"x"_s, u"*/*"_s, u""_s}).ruleStrings(), QStringList{u"*/*"_s});
    QCOMPARE(AcceptPolicy::anything().txtValue(), u"*/*"_s);
    QCOMPARE(AcceptPolicy::parsing(u".orvosites"_s).txtValue(), u".orvosites"_s);
}

void TestAcceptPolicy::invalidOnlyIsEmpty()
{
    // None of these texts leaves a rule, and a policy without rules accepts whatever is offered,
    // even when neither type nor name is given. Once there are rules, such an offer needs the
    // match-all rule.
    for (const QString &text : {QString(), u"word,/,."_s, u" , "_s}) {
        const AcceptPolicy policy = AcceptPolicy::parsing(text);
        QVERIFY(policy.isEmpty());
        QCOMPARE(policy.txtValue(), QString());
        QVERIFY(policy.accepts(std::nullopt, std::nullopt));
        QVERIFY(policy.accepts(u"application/x-evil"_s, u"evil.exe"_s));
    }
}

void TestAcceptPolicy::mimeType_data()
{
    QTest::addColumn<OptText>("contentType");
    QTest::addColumn<QString>("type"); // empty: nothing
    QTest::addColumn<QString>("subtype");
    QTest::newRow("absent") << OptText() << QString() << QString();
    // Parameters from the semicolon on are cut off, and both halves are lower-cased.
    QTest::newRow("params") << OptText(u"Text/Plain; charset=utf-8"_s) << u"text"_s << u"plain"_s;
    QTest::newRow("padded") << OptText(u"  image/PNG \r\n"_s) << u"image"_s << u"png"_s;
    QTest::newRow("type only") << OptText(u"text"_s) << QString() << QString();
    QTest::newRow("trailing slash") << OptText(u"text/"_s) << QString() << QString();
    // The split is at the first slash, so the subtype keeps the second one.
    QTest::newRow("a/b/c") << OptText(u"a/b/c"_s) << u"a"_s << u"b/c"_s;
    QTest::newRow("empty") << OptText(u""_s) << QString() << QString();
    QTest::newRow("semicolons") << OptText(u";;"_s) << QString() << QString();
    // What stands before the first semicolon decides; it is empty here, so the type behind it is
    // ignored.
    QTest::newRow("nothing before ;") << OptText(u";text/plain"_s) << QString() << QString();
}

void TestAcceptPolicy::mimeType()
{
    QFETCH(OptText, contentType);
    QFETCH(QString, type);
    QFETCH(QString, subtype);
    const auto pair = AcceptPolicy::mimeType(contentType);
    QCOMPARE(pair.has_value(), !type.isEmpty());
    if (pair) {
        QCOMPARE(pair->first, type);
        QCOMPARE(pair->second, subtype);
    }
}

void TestAcceptPolicy::extension_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<OptText>("extension");
    QTest::newRow("upper") << u"Report.PDF"_s << OptText(u"pdf"_s);
    QTest::newRow("last dot") << u"archive.tar.gz"_s << OptText(u"gz"_s);
    // A dot at the very front starts a hidden name, not an extension. In .config.json the second
    // dot does count and gives json.
    QTest::newRow("leading only") << u".orvosites"_s << OptText();
    QTest::newRow("trailing dot") << u"name."_s << OptText();
    QTest::newRow("none") << u"README"_s << OptText();
    QTest::newRow("hidden with ext") << u".config.json"_s << OptText(u"json"_s);
}

void TestAcceptPolicy::extension()
{
    QFETCH(QString, name);
    QFETCH(OptText, extension);
    QCOMPARE(AcceptPolicy::lowercasedExtension(name), extension);
}

void TestAcceptPolicy::accepts_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<OptText>("mime");
    QTest::addColumn<OptText>("name");
    QTest::addColumn<bool>("accepted");
    const OptText none;
    // One matching rule is enough: the extension matches after lower-casing, and the unrelated
    // MIME type does no harm.
    QTest::newRow("sites upper ext") << u".orvosites"_s << OptText(u"application/octet-stream"_s)
                                     << OptText(u"Team.ORVOSITES"_s) << true;
    QTest::newRow("sites json refused") << u".orvosites"_s << OptText(u"application/json"_s) << OptText(u"Team.json"_s) << false;
    // The name equals the rule's text but has no extension, so the rule does not match.
    QTest::newRow("sites dotfile refused") << u".orvosites"_s << none << OptText(u".orvosites"_s) << false;
    QTest::newRow("exact with params") << u"text/plain"_s << OptText(u"TEXT/PLAIN; charset=utf-8"_s) << none << true;
    QTest::newRow("exact other subtype") << u"text/plain"_s << OptText(u"text/html"_s) << none << false;
    QTest::newRow("exact empty content type") << u"text/plain"_s << OptText(u""_s) << none << false;
    QTest::newRow("wildcard") << u"image/*"_s << OptText(u"image/heic"_s) << none << true;
    // A MIME rule looks at the type alone; the image-like name a.png does not rescue a video.
    QTest::newRow("wildcard other type") << u"image/*"_s << OptText(u"video/mp4"_s) << OptText(u"a.png"_s) << false;
    QTest::newRow("star type literal only") << u"*/plain"_s << OptText(u"text/plain"_s) << none << false;
    QTest::newRow("star type literal match") << u"*/plain"_s << OptText(u"*/plain"_s) << none << true;
    // An offer without type and name matches neither an extension nor a MIME rule; the next row
    // accepts it through the match-all rule.
    QTest::newRow("neither given, rules") << u".pdf,image/*"_s << none << none << false;
    QTest::newRow("neither given, anything") << u".pdf,*/*"_s << none << none << true;
    QTest::newRow("second rule matches") << u"image/*,.pdf"_s << OptText(u"application/pdf"_s) << OptText(u"x.PdF"_s) << true;
    QTest::newRow("mime from name is not guessed") << u"application/pdf"_s << none << OptText(u"x.pdf"_s) << false;
}

void TestAcceptPolicy::accepts()
{
    QFETCH(QString, policy);
    QFETCH(OptText, mime);
    QFETCH(OptText, name);
    QFETCH(bool, accepted);
    QCOMPARE(AcceptPolicy::parsing(policy).accepts(mime, name), accepted);
}

void TestAcceptPolicy::equalityAndHash()
{
    const AcceptPolicy a = AcceptPolicy::parsing(u".pdf,image/*"_s);
    const AcceptPolicy b = AcceptPolicy::parsing(u" .PDF , IMAGE/*"_s);
    const AcceptPolicy reordered = AcceptPolicy::parsing(u"image/*,.pdf"_s);
    QCOMPARE(a, b);
    // Order is part of equality, so the same two rules the other way round make a different
    // policy.
    QVERIFY(a != reordered);
    QCOMPARE(qHash(a), qHash(b));
    // Four values leave three elements: pdf and PDF are one extension rule after lower-casing,
    // while the wildcard for type pdf differs from it in kind.
    const QSet<AcceptRule> rules{AcceptRule::fileExtension(u"pdf"_s), AcceptRule::fileExtension(u"PDF"_s),
                                 AcceptRule::mimeWildcard(u"pdf"_s), AcceptRule::anything()};
    QCOMPARE(rules.size(), 3);
}

// The tests need no application object. The class is declared in a .cpp, so its meta-object code
// has to be included below.
QTEST_APPLESS_MAIN(TestAcceptPolicy)
#include "tst_acceptpolicy.moc"
