package digitalsignature.hsmservice;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.zip.DataFormatException;
import java.util.zip.Inflater;

/**
 * A reader of just enough of a PDF file for an incremental update: the cross-reference sections
 * (tables and streams, with their /Prev chain), single objects by number (also inside object
 * streams), and their values with the exact source text of each, so that a changed dictionary is
 * written again from the original bytes. No object tree of the whole file is built. Whatever it does
 * not know (encryption, other filters, damaged cross-references) is {@link Unsupported}, and the
 * caller takes the general path.
 */
final class PdfIncrement {
    /** This reader cannot handle the file; the general path may. */
    static final class Unsupported extends Exception {
        private static final long serialVersionUID = 1L;

        Unsupported(String what) {
            super(what, null, false, false);
        }
    }

    /** A value as parsed, with the bytes it was read from. */
    static final class Value {
        final Object parsed;
        final byte[] source;
        final int start;
        final int end;

        Value(Object parsed, byte[] source, int start, int end) {
            this.parsed = parsed;
            this.source = source;
            this.start = start;
            this.end = end;
        }

        void writeTo(ByteArrayOutputStream out) {
            out.write(source, start, end - start);
        }

        Ref ref() {
            return parsed instanceof Ref ? (Ref) parsed : null;
        }
    }

    static final class Ref {
        final int number;
        final int generation;

        Ref(int number, int generation) {
            this.number = number;
            this.generation = generation;
        }
    }

    static final class Name {
        final String text;

        Name(String text) {
            this.text = text;
        }
    }

    /** Keys in file order, by their raw name text (without the slash). */
    static final class Dict extends LinkedHashMap<String, Value> {
        private static final long serialVersionUID = 1L;
    }

    /** An object of the file: its value, and where it lives. */
    static final class Located {
        final int number;
        final int generation;
        final Value value;

        Located(int number, int generation, Value value) {
            this.number = number;
            this.generation = generation;
            this.value = value;
        }

        Dict dict() throws Unsupported {
            if (!(value.parsed instanceof Dict)) {
                throw new Unsupported("not a dictionary: " + number);
            }
            return (Dict) value.parsed;
        }
    }

    final byte[] file;
    /** Object number to file offset (type 1) or -(object stream number) - 1 with its index (type 2). */
    private final Map<Integer, long[]> entries = new HashMap<>();
    private final Map<Integer, byte[]> objectStreams = new HashMap<>();
    final Dict trailer;
    final long lastXref;
    final boolean xrefStream;
    final int size;

    PdfIncrement(byte[] file) throws Unsupported {
        this.file = file;
        int tail = lastIndexOf(file, "startxref", Math.max(0, file.length - 2048));
        if (tail < 0) {
            throw new Unsupported("no startxref");
        }
        Lexer lexer = new Lexer(file, tail + "startxref".length());
        lastXref = lexer.number();
        Dict newest = null;
        boolean newestIsStream = false;
        long at = lastXref;
        // A /Prev chain that comes back to a section read already holds nothing new: it ends there.
        Set<Long> visited = new HashSet<>();
        for (int sections = 0; at >= 0 && visited.add(at); sections++) {
            if (sections > 10000 || at >= file.length) {
                throw new Unsupported("cross-reference chain");
            }
            Lexer section = new Lexer(file, (int) at);
            Dict sectionTrailer;
            boolean stream;
            if (section.keyword("xref")) {
                sectionTrailer = readTable(section);
                stream = false;
                Value hidden = sectionTrailer.get("XRefStm");
                if (hidden != null) {
                    readXrefStream(new Lexer(file, (int) number(hidden)));
                }
            } else {
                sectionTrailer = readXrefStream(section);
                stream = true;
            }
            if (newest == null) {
                newest = sectionTrailer;
                newestIsStream = stream;
            }
            Value previous = sectionTrailer.get("Prev");
            at = previous == null ? -1 : number(previous);
        }
        trailer = newest;
        xrefStream = newestIsStream;
        if (trailer.containsKey("Encrypt")) {
            throw new Unsupported("encrypted");
        }
        if (!trailer.containsKey("Root") || trailer.get("Root").ref() == null) {
            throw new Unsupported("no catalog");
        }
        size = firstFreeNumber(number(trailer.get("Size")));
    }

    /**
     * The number for a new object: above every object the file defines, whatever its trailer's /Size
     * says. A /Size too small would give the signature an existing object's number, and the update
     * would replace that object (a page's content, say) in every reader.
     */
    private int firstFreeNumber(long declaredSize) throws Unsupported {
        long highest = Math.max(declaredSize - 1, highestObjectNumber(file));
        for (int number : entries.keySet()) {
            highest = Math.max(highest, number);
        }
        if (highest >= MAX_OBJECT_NUMBER) {
            throw new Unsupported("object numbers");
        }
        return (int) highest + 1;
    }

    /** Readers take object numbers up to this (PDF's implementation limit, 2^23 - 1). */
    private static final int MAX_OBJECT_NUMBER = 8388607;

    /**
     * The highest N of an "N G obj" header anywhere in the file, also of objects no cross-reference
     * section names. A match inside some stream's data only makes the new numbers higher than needed;
     * numbers past the readers' limit are taken for such data.
     */
    static long highestObjectNumber(byte[] file) {
        long highest = 0;
        // One comparison a byte: a general search costs a large file a tenth of its signing.
        for (int after = 3; after <= file.length; after++) {
            if (file[after - 1] != 'j' || file[after - 2] != 'b' || file[after - 3] != 'o') {
                continue;
            }
            int i = after - 3;
            if (after < file.length && !Lexer.isSpace(file[after]) && !Lexer.isDelimiter(file[after])) {
                continue;
            }
            // Backwards: spaces, the generation's digits, spaces, the number's digits, a boundary.
            int j = i;
            int spaces = j;
            while (j > 0 && Lexer.isSpace(file[j - 1])) {
                j--;
            }
            if (j == spaces) {
                continue;
            }
            int digits = j;
            while (j > 0 && isDigit(file[j - 1])) {
                j--;
            }
            if (j == digits) {
                continue;
            }
            spaces = j;
            while (j > 0 && Lexer.isSpace(file[j - 1])) {
                j--;
            }
            if (j == spaces) {
                continue;
            }
            int end = j;
            while (j > 0 && isDigit(file[j - 1]) && end - j < 8) {
                j--;
            }
            if (j == end || (j > 0 && (isDigit(file[j - 1])
                    || (!Lexer.isSpace(file[j - 1]) && !Lexer.isDelimiter(file[j - 1]))))) {
                continue;
            }
            long number = Long.parseLong(new String(file, j, end - j, StandardCharsets.US_ASCII));
            if (number < MAX_OBJECT_NUMBER) {
                highest = Math.max(highest, number);
            }
        }
        return highest;
    }

    private static boolean isDigit(byte c) {
        return c >= '0' && c <= '9';
    }

    private Dict readTable(Lexer lexer) throws Unsupported {
        while (true) {
            if (lexer.keyword("trailer")) {
                return dict(lexer.value());
            }
            int first = (int) lexer.number();
            int count = (int) lexer.number();
            for (int i = 0; i < count; i++) {
                long offset = lexer.number();
                lexer.number();
                boolean inUse = lexer.keyword("n");
                if (!inUse && !lexer.keyword("f")) {
                    throw new Unsupported("cross-reference entry");
                }
                if (inUse) {
                    entries.putIfAbsent(first + i, new long[] {offset, 0});
                } else {
                    entries.putIfAbsent(first + i, null);
                }
            }
        }
    }

    private Dict readXrefStream(Lexer lexer) throws Unsupported {
        lexer.number();
        lexer.number();
        if (!lexer.keyword("obj")) {
            throw new Unsupported("cross-reference stream");
        }
        Value head = lexer.value();
        Dict dict = dict(head);
        byte[] data = streamData(lexer, dict);
        List<Value> widths = array(dict.get("W"));
        int[] w = new int[3];
        for (int i = 0; i < 3; i++) {
            w[i] = (int) number(widths.get(i));
        }
        List<Value> index = dict.containsKey("Index") ? array(dict.get("Index")) : null;
        int rowLength = w[0] + w[1] + w[2];
        int row = 0;
        int sections = index == null ? 1 : index.size() / 2;
        for (int s = 0; s < sections; s++) {
            int first = index == null ? 0 : (int) number(index.get(2 * s));
            int count = index == null ? (int) number(dict.get("Size")) : (int) number(index.get(2 * s + 1));
            for (int i = 0; i < count; i++, row++) {
                int at = row * rowLength;
                if (at + rowLength > data.length) {
                    throw new Unsupported("cross-reference stream data");
                }
                long type = w[0] == 0 ? 1 : field(data, at, w[0]);
                long second = field(data, at + w[0], w[1]);
                long third = field(data, at + w[0] + w[1], w[2]);
                if (type == 1) {
                    entries.putIfAbsent(first + i, new long[] {second, 0});
                } else if (type == 2) {
                    entries.putIfAbsent(first + i, new long[] {-second - 1, third});
                } else {
                    entries.putIfAbsent(first + i, null);
                }
            }
        }
        return dict;
    }

    private static long field(byte[] data, int at, int width) {
        long value = 0;
        for (int i = 0; i < width; i++) {
            value = value << 8 | (data[at + i] & 0xFF);
        }
        return value;
    }

    /** The stream's decoded bytes; the lexer stands after the dictionary. */
    private byte[] streamData(Lexer lexer, Dict dict) throws Unsupported {
        if (!lexer.keyword("stream")) {
            throw new Unsupported("stream expected");
        }
        int start = lexer.position;
        if (start < file.length && file[start] == '\r') {
            start++;
        }
        if (start < file.length && file[start] == '\n') {
            start++;
        }
        Value lengthValue = dict.get("Length");
        long length = lengthValue.ref() != null ? number(resolve(lengthValue.ref()).value) : number(lengthValue);
        if (length < 0 || start + length > lexer.source.length) {
            throw new Unsupported("stream length");
        }
        byte[] raw = java.util.Arrays.copyOfRange(lexer.source, start, (int) (start + length));
        Value filter = dict.get("Filter");
        if (filter == null) {
            return raw;
        }
        Object name = filter.parsed instanceof List && ((List<?>) filter.parsed).size() == 1
                ? ((Value) ((List<?>) filter.parsed).get(0)).parsed : filter.parsed;
        if (!(name instanceof Name) || !"FlateDecode".equals(((Name) name).text)) {
            throw new Unsupported("filter");
        }
        byte[] inflated = inflate(raw);
        Value parameters = dict.get("DecodeParms");
        if (parameters == null || !(parameters.parsed instanceof Dict)) {
            return inflated;
        }
        Dict p = (Dict) parameters.parsed;
        long predictor = p.containsKey("Predictor") ? number(p.get("Predictor")) : 1;
        if (predictor == 1) {
            return inflated;
        }
        if (predictor < 10) {
            throw new Unsupported("predictor");
        }
        int columns = p.containsKey("Columns") ? (int) number(p.get("Columns")) : 1;
        return unpredict(inflated, columns);
    }

    /** PNG row filters with one byte per pixel, as cross-reference streams use them. */
    private static byte[] unpredict(byte[] data, int columns) throws Unsupported {
        int rows = data.length / (columns + 1);
        byte[] out = new byte[rows * columns];
        for (int r = 0; r < rows; r++) {
            int kind = data[r * (columns + 1)];
            for (int c = 0; c < columns; c++) {
                int x = data[r * (columns + 1) + 1 + c] & 0xFF;
                int left = c > 0 ? out[r * columns + c - 1] & 0xFF : 0;
                int up = r > 0 ? out[(r - 1) * columns + c] & 0xFF : 0;
                int upLeft = r > 0 && c > 0 ? out[(r - 1) * columns + c - 1] & 0xFF : 0;
                int value;
                switch (kind) {
                    case 0: value = x; break;
                    case 1: value = x + left; break;
                    case 2: value = x + up; break;
                    case 3: value = x + (left + up) / 2; break;
                    case 4: {
                        int p = left + up - upLeft;
                        int pa = Math.abs(p - left);
                        int pb = Math.abs(p - up);
                        int pc = Math.abs(p - upLeft);
                        value = x + (pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft);
                        break;
                    }
                    default: throw new Unsupported("png filter");
                }
                out[r * columns + c] = (byte) value;
            }
        }
        return out;
    }

    private static byte[] inflate(byte[] raw) throws Unsupported {
        Inflater inflater = new Inflater();
        try {
            inflater.setInput(raw);
            ByteArrayOutputStream out = new ByteArrayOutputStream(raw.length * 4 + 64);
            byte[] buffer = new byte[65536];
            while (!inflater.finished()) {
                int n = inflater.inflate(buffer);
                if (n == 0 && (inflater.needsInput() || inflater.needsDictionary())) {
                    break;
                }
                out.write(buffer, 0, n);
            }
            return out.toByteArray();
        } catch (DataFormatException e) {
            throw new Unsupported("damaged stream");
        } finally {
            inflater.end();
        }
    }

    Located resolve(Ref ref) throws Unsupported {
        long[] entry = entries.get(ref.number);
        if (entry == null) {
            throw new Unsupported("missing object " + ref.number);
        }
        if (entry[0] >= 0) {
            if (entry[0] >= file.length) {
                throw new Unsupported("object offset");
            }
            Lexer lexer = new Lexer(file, (int) entry[0]);
            int number = (int) lexer.number();
            int generation = (int) lexer.number();
            if (number != ref.number || !lexer.keyword("obj")) {
                throw new Unsupported("object header " + ref.number);
            }
            return new Located(number, generation, lexer.value());
        }
        int streamNumber = (int) (-entry[0] - 1);
        byte[] objects = objectStreams.get(streamNumber);
        Located stream = null;
        if (objects == null) {
            stream = resolve(new Ref(streamNumber, 0));
            Lexer lexer = new Lexer(file, stream.value.end);
            objects = streamData(lexer, stream.dict());
            objectStreams.put(streamNumber, objects);
        }
        if (stream == null) {
            stream = resolve(new Ref(streamNumber, 0));
        }
        int count = (int) number(stream.dict().get("N"));
        int first = (int) number(stream.dict().get("First"));
        Lexer header = new Lexer(objects, 0);
        for (int i = 0; i < count; i++) {
            int number = (int) header.number();
            long offset = header.number();
            if (number == ref.number) {
                return new Located(number, 0, new Lexer(objects, (int) (first + offset)).value());
            }
        }
        throw new Unsupported("object not in its stream " + ref.number);
    }

    /** A value itself, or the object a reference names. */
    Value direct(Value value) throws Unsupported {
        return value != null && value.ref() != null ? resolve(value.ref()).value : value;
    }

    static Dict dict(Value value) throws Unsupported {
        if (value == null || !(value.parsed instanceof Dict)) {
            throw new Unsupported("dictionary expected");
        }
        return (Dict) value.parsed;
    }

    @SuppressWarnings("unchecked")
    static List<Value> array(Value value) throws Unsupported {
        if (value == null || !(value.parsed instanceof List)) {
            throw new Unsupported("array expected");
        }
        return (List<Value>) value.parsed;
    }

    static long number(Value value) throws Unsupported {
        if (value == null || !(value.parsed instanceof Long)) {
            throw new Unsupported("integer expected");
        }
        return (Long) value.parsed;
    }

    static boolean isName(Value value, String name) {
        return value != null && value.parsed instanceof Name && ((Name) value.parsed).text.equals(name);
    }

    private static int lastIndexOf(byte[] content, String text, int from) {
        byte[] pattern = text.getBytes(StandardCharsets.US_ASCII);
        for (int i = content.length - pattern.length; i >= from; i--) {
            int j = 0;
            while (j < pattern.length && content[i + j] == pattern[j]) {
                j++;
            }
            if (j == pattern.length) {
                return i;
            }
        }
        return -1;
    }

    /** Tokens and values of PDF syntax over one byte array. */
    static final class Lexer {
        final byte[] source;
        int position;

        Lexer(byte[] source, int position) {
            this.source = source;
            this.position = position;
        }

        static boolean isSpace(int c) {
            return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
        }

        static boolean isDelimiter(int c) {
            return "()<>[]{}/%".indexOf(c) >= 0;
        }

        void skipSpace() {
            while (position < source.length) {
                int c = source[position];
                if (isSpace(c)) {
                    position++;
                } else if (c == '%') {
                    while (position < source.length && source[position] != '\n' && source[position] != '\r') {
                        position++;
                    }
                } else {
                    break;
                }
            }
        }

        private String word() {
            skipSpace();
            int start = position;
            while (position < source.length && !isSpace(source[position]) && !isDelimiter(source[position])) {
                position++;
            }
            return new String(source, start, position - start, StandardCharsets.ISO_8859_1);
        }

        /** Reads the keyword if it comes next; otherwise stays where it was. */
        boolean keyword(String expected) {
            int saved = position;
            if (word().equals(expected)) {
                return true;
            }
            position = saved;
            return false;
        }

        long number() throws Unsupported {
            String word = word();
            try {
                return Long.parseLong(word);
            } catch (NumberFormatException e) {
                throw new Unsupported("number expected");
            }
        }

        Value value() throws Unsupported {
            return value(0);
        }

        private Value value(int depth) throws Unsupported {
            if (depth > 200) {
                throw new Unsupported("nesting");
            }
            skipSpace();
            int start = position;
            if (position >= source.length) {
                throw new Unsupported("end of data");
            }
            int c = source[position];
            Object parsed;
            if (c == '<' && position + 1 < source.length && source[position + 1] == '<') {
                position += 2;
                Dict dict = new Dict();
                while (true) {
                    skipSpace();
                    if (position + 1 < source.length && source[position] == '>' && source[position + 1] == '>') {
                        position += 2;
                        break;
                    }
                    if (position >= source.length || source[position] != '/') {
                        throw new Unsupported("dictionary key");
                    }
                    position++;
                    String key = word0();
                    dict.put(key, value(depth + 1));
                }
                parsed = dict;
            } else if (c == '[') {
                position++;
                List<Value> list = new ArrayList<>();
                while (true) {
                    skipSpace();
                    if (position < source.length && source[position] == ']') {
                        position++;
                        break;
                    }
                    list.add(value(depth + 1));
                }
                parsed = list;
            } else if (c == '/') {
                position++;
                parsed = new Name(word0());
            } else if (c == '(') {
                skipLiteralString();
                parsed = "string";
            } else if (c == '<') {
                while (position < source.length && source[position] != '>') {
                    position++;
                }
                position++;
                parsed = "string";
            } else {
                String word = word();
                if (word.isEmpty()) {
                    throw new Unsupported("unexpected byte");
                }
                parsed = scalar(word);
                if (parsed instanceof Long) {
                    // "N G R" is a reference.
                    int saved = position;
                    String second = word();
                    String third = second.isEmpty() ? "" : word();
                    if (isInteger(second) && "R".equals(third)) {
                        parsed = new Ref((int) (long) (Long) parsed, Integer.parseInt(second));
                    } else {
                        position = saved;
                    }
                }
            }
            return new Value(parsed, source, start, position);
        }

        /** A name's characters right after its slash (empty for the name "/"). */
        private String word0() {
            int start = position;
            while (position < source.length && !isSpace(source[position]) && !isDelimiter(source[position])) {
                position++;
            }
            return new String(source, start, position - start, StandardCharsets.ISO_8859_1);
        }

        private void skipLiteralString() throws Unsupported {
            int nesting = 0;
            while (position < source.length) {
                int c = source[position++];
                if (c == '\\') {
                    position++;
                } else if (c == '(') {
                    nesting++;
                } else if (c == ')' && --nesting == 0) {
                    return;
                }
            }
            throw new Unsupported("unterminated string");
        }

        private static boolean isInteger(String word) {
            if (word.isEmpty()) {
                return false;
            }
            for (int i = 0; i < word.length(); i++) {
                if (!Character.isDigit(word.charAt(i))) {
                    return false;
                }
            }
            return true;
        }

        private static Object scalar(String word) throws Unsupported {
            switch (word) {
                case "true": return Boolean.TRUE;
                case "false": return Boolean.FALSE;
                case "null": return "null";
                default:
                    break;
            }
            try {
                return Long.parseLong(word);
            } catch (NumberFormatException e) {
                try {
                    return Double.parseDouble(word);
                } catch (NumberFormatException e2) {
                    throw new Unsupported("unknown token " + word);
                }
            }
        }
    }

    /** Writes ASCII text. */
    static void text(OutputStream out, String text) throws IOException {
        out.write(text.getBytes(StandardCharsets.ISO_8859_1));
    }
}
