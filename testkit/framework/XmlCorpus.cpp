/*
 * Holds the test corpus: a fixed list of well-formed documents, a fixed list of malformed ones,
 * and a generator of inventory documents of a requested size. Each malformed document comes with
 * the reports the reader is expected to give and the elements it should read first. Both lists are
 * function-local statics built on the first call and then returned by reference for the rest of
 * the run, so callers may keep those references.
 */
#include "XmlCorpus.h"

namespace testkit::fw {

namespace {

// Exact detail texts that some of the expected reports below carry.
constexpr const char* kEqual = "expected \"=\" equal token";
constexpr const char* kString = "attribute string expected";
constexpr const char* kTwice = "attribute already specified";

}  // namespace

const std::vector<XmlDocument>& wellFormedXmlDocuments()
{
    // Each entry pairs a name with its text. Adjacent literals join into one string, so the
    // explicit \n endings are the document's only line breaks, and the escaped quotes are the
    // double quotes around attribute values.
    static const std::vector<XmlDocument> documents = {
        {"settings",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<settings version=\"2\">\n"
         "  <device name=\"bench-power\" model=\"PS-3005\">\n"
         "    <port>ttyUSB0</port>\n"
         "    <baud>115200</baud>\n"
         "    <timeout unit=\"ms\">250</timeout>\n"
         "  </device>\n"
         "  <log level=\"info\">Keep the last 10 files, each up to 2.5 MB.</log>\n"
         "</settings>\n"},
        {"catalog with entities",
         "<?xml version=\"1.0\"?>\n"
         "<catalog region=\"north\">\n"
         "  <book id=\"b1\" dc:lang=\"en\">\n"
         "    <title>Fish &amp; Chips: A History</title>\n"
         "    <price currency=\"EUR\">12.50</price>\n"
         "    <note>Ages 8 &lt; 12 &gt; 6 only!</note>\n"
         "    <quote>&quot;Read it twice,&quot; said the editor; &apos;twice&apos; indeed.</quote>\n"
         "  </book>\n"
         "  <book id=\"b2\"/>\n"
         "</catalog>\n"},
        {"mixed content",
         "<?xml version=\"1.0\"?>\n"
         "<doc>\n"
         "<para>Press <key>Enter</key> to start, then <em>wait</em>.</para>\n"
         "<para>Mixed<b>bold</b>text and <i>x</i> y</para>\n"
         "<para>one\n"
         "  two <br/>\n"
         "  three</para>\n"
         "</doc>\n"},
        {"joined names",
         "<?xml version=\"1.0\"?>\n"
         "<my-tag a.b=\"1\" ns:attr=\"x\" long-attribute.name=\"joined\">\n"
         "  <ns:child/>\n"
         "  <a.b.c>v</a.b.c>\n"
         "  <x-y:z.w>deep name</x-y:z.w>\n"
         "</my-tag>\n"},
        {"one line", "<?xml version=\"1.0\"?><r><a>1</a><a>2</a><b k=\"v\"/><a>3</a></r>"},
        {"spaced attributes",
         "<?xml version=\"1.0\"?>\n"
         "<item  key = \"value\"  other=\"x y z\"   empty=\"\" >\n"
         "  <sub a=\"1\" b=\"2\" c=\"3\"/>\n"
         "</item>\n"},
        {"numbers and punctuation",
         "<?xml version=\"1.0\"?>\n"
         "<data>3 + 4 = 7; 10 % 3 is 1, (2 * 5) - 1 = 9? yes! [ok] {fine} | a ^ b ~ c @ d $ e\n"
         "  3/4 of .5 is .375 and 100. ends, 0 and 7 are digits; x=1,y=2 and 42 plus 3.75</data>\n"},
        {"nested",
         "<?xml version=\"1.0\"?>\n"
         "<plant name=\"north\">\n"
         "  <line id=\"1\">\n"
         "    <station id=\"a\">\n"
         "      <robot kind=\"arm\">\n"
         "        <axis n=\"1\"><limit low=\"0\" high=\"180\">degrees</limit></axis>\n"
         "        <axis n=\"2\"><limit low=\"10\" high=\"90\">degrees</limit></axis>\n"
         "      </robot>\n"
         "    </station>\n"
         "    <station id=\"b\"/>\n"
         "  </line>\n"
         "  <line id=\"2\">idle</line>\n"
         "</plant>\n"},
        {"instruction in content",
         "<?xml version=\"1.0\"?>\n"
         "<r>before <?render mode=\"fast\"?>after <x/> tail</r>\n"},
        {"long attribute value",
         "<?xml version=\"1.0\"?>\n"
         "<desc text=\"a description that is longer than thirty two characters\" short=\"s\">\n"
         "  <line>words of a longer text, running over a line and continuing on the next one\n"
         "  with more words</line>\n"
         "</desc>\n"},
        {"no declaration", "<config><value name=\"x\">17</value><value name=\"y\">-3</value></config>\n"},
    };
    return documents;
}

const std::vector<MalformedXmlDocument>& malformedXmlDocuments()
{
    static const std::vector<MalformedXmlDocument> documents = {
        {"mismatched end tag",
         "<?xml version=\"1.0\"?>\n"
         "<settings>\n"
         "  <port>ttyUSB0</baud>\n"
         "  <baud>9600</baud>\n"
         "</settings>\n",
         {{0, 3, 18, 1, ""}},
         {" settings", "  port", "  baud"}},
        {"input ends inside elements",
         "<?xml version=\"1.0\"?>\n"
         "<log level=\"info\">\n"
         "  <entry>started\n",
         {{0, 3, 4, 1, ""}, {0, 2, 2, 1, ""}},
         {" log", "  entry"}},
        {"attribute given twice",
         "<?xml version=\"1.0\"?>\n"
         "<device name=\"a\" name=\"b\"><port>1</port></device>\n",
         {{51, 2, 18, 2, kTwice}},
         {" device"}},
        {"attribute without equal sign",
         "<?xml version=\"1.0\"?>\n"
         "<device name \"a\"><port>1</port></device>\n",
         {{51, 2, 14, 2, kEqual}, {50, 2, 14, 1, ""}},
         {}},
        {"attribute value without quotes",
         "<?xml version=\"1.0\"?>\n"
         "<device size=5><port>1</port></device>\n",
         {{51, 2, 14, 2, kString}, {50, 2, 14, 1, ""}},
         {}},
        {"name joined across blanks", "<?xml version=\"1.0\"?>\n<a - b/>\n", {{50, 2, 4, 1, ""}}, {}},
        {"input ends inside the declaration", "<?xml version=\"1.0\"", {{50, 1, 15, 1, ""}}, {}},
        {"instruction not closed by ?>", "<?pi ?x><a/>\n", {{50, 1, 7, 1, ""}}, {}},
        {"tag without a name",
         "<list>\n"
         "  <1>x</1>\n"
         "</list>\n",
         {{0, 2, 4, 1, ""}, {0, 2, 9, 1, ""}},
         {" list"}},
        {"end tag at the top level", "<a/>\n</b>\n", {{0, 2, 3, 1, ""}}, {" a"}},
        {"input ends inside a start tag", "<a x=\"1\"", {{50, 1, 6, 1, ""}}, {}},
        {"end tag with more than a name", "<a></a extra>\n", {{50, 1, 8, 1, ""}}, {" a"}},
    };
    return documents;
}

std::string generatedXmlDocument(size_t bytes, bool minified)
{
    // Minified output drops every line break and indent, but the closing tag still ends with \n.
    const char* nl = minified ? "" : "\n";
    // Two spaces per nesting level, so level 3 gives six spaces.
    auto indent = [minified](int level) { return minified ? std::string() : std::string(level * 2, ' '); };
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    text += nl;
    text += "<inventory site=\"lab-3\" generated=\"2024\">";
    text += nl;
    const char* closing = "</inventory>\n";
    // A record is added only while the text is more than 1024 bytes short of the target. Each
    // record is a few hundred bytes, so the result stays below bytes and within about 1024 of it.
    // A target that small gives just the declaration, an empty inventory and its closing tag.
    for (unsigned i = 1; text.size() + 1024 < bytes; ++i) {
        const std::string n = std::to_string(i);
        // Values depend on the record number i, so records differ: i = 1 gives id "d1", model
        // "PS-3001" and serial "A1B31".
        text += indent(1) + "<device id=\"d" + n + "\" model=\"PS-" + std::to_string(3000 + i % 7) +
                "\" serial=\"A" + n + "B" + std::to_string(i * 31 % 997) + "\">" + nl;
        text += indent(2) + "<name>Bench supply " + n + "</name>" + nl;
        text += indent(2) + "<port type=\"serial\" speed=\"115200\">ttyUSB" + std::to_string(i % 4) + "</port>" + nl;
        text += indent(2) + "<channels>" + nl;
        for (unsigned c = 0; c < 3; ++c) {
            // Channels 0 and 1 are in V and channel 2 in A. The reading is two numbers joined by a
            // dot: with i = 1 and c = 2 it is 5 + 3 % 20 = 8 and (7 + 2) % 100 = 9, giving "8.9".
            text += indent(3) + "<channel index=\"" + std::to_string(c) + "\" unit=\"" + (c == 2 ? "A" : "V") +
                    "\">" + std::to_string(5 + (i + c) % 20) + "." + std::to_string((i * 7 + c) % 100) +
                    "</channel>" + nl;
        }
        text += indent(2) + "</channels>" + nl;
        // &amp; puts an entity in every record; the report number runs from 1 to 250.
        text += indent(2) + "<note>Calibrated &amp; checked; drift below 0.1 percent, see report " +
                std::to_string(i % 250 + 1) + ".</note>" + nl;
        // Every third record is disabled: i = 3, 6, 9 and so on get "no".
        text += indent(2) + "<state enabled=\"" + (i % 3 == 0 ? "no" : "yes") + "\"/>" + nl;
        text += indent(1) + "</device>" + nl;
    }
    text += closing;
    return text;
}

}  // namespace testkit::fw
