"""The recogniser's vocabulary and the per-region character sets of its configuration.

Index 0 to 3 are the special tokens: padding, start, unknown and end of plate. Decoding skips
the first three and stops at the fourth, so the network emits the characters of a plate in
reading order (top line first) and then the end token.
"""
from __future__ import annotations

SPECIALS = ["<pad>", "<s>", "<unk>", "</s>"]
PAD, BOS, UNK, EOS = 0, 1, 2, 3

DIGITS = "0123456789"
LATIN = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"

# Hangul syllables of Korean plates: the use syllable between the number groups, and the
# province names of the older two-line plates.
HANGUL_USE = "가나다라마거너더러머버서어저고노도로모보소오조구누두루무부수우주아바사자배하허호"
# Syllables of service plates, read where the use syllable stands: the armed services' plates
# (army, navy, air force, defence ministry, joint staff) and the two-syllable prefixes of
# diplomatic and consular plates.
KOREAN_MILITARY = "육해공국합"
KOREAN_DIPLOMATIC = ["외교", "영사", "준외", "준영", "국기", "협정", "대표"]
KOREAN_PROVINCES = ["서울", "부산", "대구", "인천", "광주", "대전", "울산", "세종", "경기", "강원",
                    "충북", "충남", "전북", "전남", "경북", "경남", "제주"]

# Chinese province abbreviations and the special-use characters.
CHINA_PROVINCES = "京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼"
CHINA_SPECIAL = "警学挂"

# Japanese registration office names (kanji) and the hiragana of the serial letter.
JAPAN_OFFICES = ["品川", "練馬", "足立", "横浜", "大阪", "名古屋", "神戸", "京都", "札幌", "福岡",
                 "多摩", "八王子", "湘南", "千葉", "埼玉", "広島", "仙台", "新潟", "宮城", "静岡",
                 "岐阜", "三河", "熊本", "長野", "所沢", "川崎", "和泉", "堺", "奈良", "沖縄"]
JAPAN_KANA = "あいうえかきくけこをさすせそたちつてとなにぬねのはひふほまみむめもやゆよらりるれろわ"


def _unique(chars):
    seen = []
    for c in chars:
        if c not in seen:
            seen.append(c)
    return seen


def _korean_chars():
    return _unique(list(HANGUL_USE) + [c for p in KOREAN_PROVINCES for c in p])


def _korean_service_chars():
    return _unique(list(KOREAN_MILITARY) + [c for p in KOREAN_DIPLOMATIC for c in p])


def _japan_kanji():
    return _unique([c for o in JAPAN_OFFICES for c in o])


# Kanji shared by Chinese provinces and Japanese office names appear once. The syllables of
# Korean service plates came last, after readers had been trained: they stay at the end so that
# every earlier index keeps its meaning (tools/nets.py gives older readers the missing rows).
_BASE = _unique(list(DIGITS) + list(LATIN) + _korean_chars() + list(CHINA_PROVINCES) + list(CHINA_SPECIAL) +
                _japan_kanji() + list(JAPAN_KANA))
SERVICE_CHARS = [c for c in _korean_service_chars() if c not in _BASE]
VOCAB = SPECIALS + _BASE + SERVICE_CHARS
# the size of the vocabulary before the service syllables
BASE_CLASSES = len(SPECIALS) + len(_BASE)
assert len(VOCAB) == len(set(VOCAB)), "duplicate vocabulary entry"
INDEX = {c: i for i, c in enumerate(VOCAB)}


def encode(text):
    """Plate text → list of vocabulary indices (no specials)."""
    return [INDEX[c] for c in text]


def indices(chars):
    """Specials first, then the given characters' indices in vocabulary order."""
    return [0, 1, 2, 3] + sorted(INDEX[c] for c in set(chars))


def national_mappings():
    latin = DIGITS + LATIN
    spain = DIGITS + "BCDFGHJKLMNPRSTVWXYZ"
    italy = DIGITS + "ABCDEFGHJKLMNPRSTVWXYZ"
    china = DIGITS + LATIN.replace("I", "").replace("O", "") + CHINA_PROVINCES + CHINA_SPECIAL
    korea = DIGITS + "".join(_korean_chars()) + "".join(SERVICE_CHARS)
    japan = DIGITS + "".join(_japan_kanji()) + JAPAN_KANA
    m = {
        "euplus": indices(latin),
        "eu": indices(latin),
        "ukuk": indices(latin),
        "na": indices(latin),
        "northamericaus": indices(latin),
        "northamericaca": indices(latin),
        "northamericamx": indices(latin),
        "southamerica": indices(latin),
        "southamericabr": indices(latin),
        "southamericaar": indices(latin),
        "korea": indices(korea),
        "china": indices(china),
        "chinahk": indices(latin),
        "japan": indices(japan),
        "eues": indices(spain),
        "euit": indices(italy),
    }
    for code in ["de", "fr", "nl", "pl", "be", "at", "ch", "cz", "se", "no", "dk", "fi", "pt",
                 "ie", "hu", "ro", "bg", "gr", "hr", "si", "sk", "lu"]:
        m["eu" + code] = indices(latin)
    return m


def model_config(input_size, max_seq_length):
    return {
        "vocab": VOCAB,
        "national_mappings": national_mappings(),
        "mean": [0.0, 0.0, 0.0],
        "std": [1.0, 1.0, 1.0],
        "input_size": list(input_size),
        "max_seq_length": int(max_seq_length),
    }
