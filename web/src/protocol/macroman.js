// Mac OS Roman, the wire's text encoding, to and from JavaScript strings.
//
// Bytes 0..127 are ASCII; the upper half is the table below (the server's: 0xDB is the euro
// sign, 0xF0 the private-use U+E01E). Every byte has its own character, so decoding then
// encoding gives the same bytes back. A character the table lacks encodes as "?" and is
// reported through the result's `lossy` flag, so the interface can say so before sending.

const HIGH = [
  0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
  0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
  0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
  0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
  0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
  0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
  0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
  0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
  0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x0394, 0x00AB,
  0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
  0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
  0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
  0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
  0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
  0xE01E, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
  0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
];

const ENCODE = new Map();
HIGH.forEach((cp, i) => ENCODE.set(cp, 0x80 + i));
// Other tables' forms of the same characters.
ENCODE.set(0x2206, 0xc6); // INCREMENT for GREEK CAPITAL DELTA
ENCODE.set(0xf8ff, 0xf0); // the Apple logo's other private-use point
ENCODE.set(0x2126, 0xbd); // OHM SIGN for GREEK CAPITAL OMEGA

/** Mac OS Roman bytes (Uint8Array or array) as a string. */
export function decodeMacRoman(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    out += String.fromCharCode(b < 0x80 ? b : HIGH[b - 0x80]);
  }
  return out;
}

/**
 * A string as Mac OS Roman bytes: { bytes: Uint8Array, lossy: boolean }. Text is composed
 * first (NFC), so a letter followed by a combining accent becomes the accented letter.
 */
export function encodeMacRoman(text) {
  const composed = text.normalize('NFC');
  const bytes = [];
  let lossy = false;
  for (const ch of composed) {
    const cp = ch.codePointAt(0);
    if (cp < 0x80) bytes.push(cp);
    else if (ENCODE.has(cp)) bytes.push(ENCODE.get(cp));
    else {
      bytes.push(0x3f);
      lossy = true;
    }
  }
  return { bytes: Uint8Array.from(bytes), lossy };
}

/** True when every character of the text has a Mac OS Roman byte. */
export function fitsMacRoman(text) {
  return !encodeMacRoman(text).lossy;
}
