"""Region names of the recogniser: the alias table, the token rule, model region tables."""
import pytest

from zentrova_anpr import zentrova_anpr_r_v17 as rv17

EU_CODES = ("ad al at ax ba be bg ch cy cz de dk es fi fr gr hr hu ie is it li lu mc me mk mt "
            "nl no pl pt ro rs se si sk sm")
EXUSSR_CODES = "am az by ee ge kg kz lt lv md ru su tj ua uz"
ASIA_CODES = "ae bh id il iq ir kh la mn my ps qa sa sg th tr vn"

# The table as published, row by row: "aliases -> key" (all aliases to one key), "prefix: codes"
# (each code to prefix+code) or "alias=key ..." pairs.
TABLE_ROWS = [
    "eup euplus europe european europeplus -> euplus",
    "eu -> eu",
    "asia -> asia",
    "africa -> africa",
    "oceania -> oceania",
    "ussr exussr -> exussr",
    "southamerica sa_group latinamerica -> southamerica",
    "na northamerica northamerican -> na",
    "kr korea korean southkorea korearepublic kor krkr -> korea",
    "cn china chinese chinacn chn -> china",
    "jp japan japanese jpn -> japan",
    "univ universal all global world -> univ",
    "eu: " + EU_CODES,
    "andorra=euad albania=eual austria=euat aland=euax bosnia=euba bosniaandherzegovina=euba "
    "belgium=eube bulgaria=eubg switzerland=euch cyprus=eucy czechrepublic=eucz czechia=eucz "
    "germany=eude deutschland=eude denmark=eudk spain=eues finland=eufi france=eufr "
    "greece=eugr croatia=euhr hungary=euhu ireland=euie iceland=euis italy=euit "
    "liechtenstein=euli luxembourg=eulu monaco=eumc montenegro=eume macedonia=eumk "
    "northmacedonia=eumk malta=eumt netherlands=eunl norway=euno poland=eupl portugal=eupt "
    "romania=euro serbia=eurs sweden=euse slovenia=eusi slovakia=eusk sanmarino=eusm",
    "exussr: " + EXUSSR_CODES,
    "armenia=exussram azerbaijan=exussraz belarus=exussrby estonia=exussree georgia=exussrge "
    "kyrgyzstan=exussrkg kazakhstan=exussrkz lithuania=exussrlt latvia=exussrlv "
    "moldova=exussrmd russia=exussrru rus=exussrru tajikistan=exussrtj ukraine=exussrua "
    "uzbekistan=exussruz",
    "asia: " + ASIA_CODES,
    "uae=asiaae unitedarabemirates=asiaae bahrain=asiabh indonesia=asiaid israel=asiail "
    "iraq=asiaiq iran=asiair cambodia=asiakh laos=asiala mongolia=asiamn malaysia=asiamy "
    "palestine=asiaps qatar=asiaqa saudiarabia=asiasa singapore=asiasg thailand=asiath "
    "turkey=asiatr turkiye=asiatr vietnam=asiavn",
    "eg=africaeg ma=africama egypt=africaeg morocco=africama",
    "au=oceaniaau nz=oceanianz australia=oceaniaau newzealand=oceanianz",
    "gb uk unitedkingdom britain greatbritain -> ukuk",
    "uk: gg gi je",
    "guernsey=ukgg gibraltar=ukgi jersey=ukje",
    "us=northamericaus usa=northamericaus unitedstates=northamericaus america=northamericaus "
    "ca=northamericaca canada=northamericaca mx=northamericamx mexico=northamericamx",
    "ar=southamericaar br=southamericabr argentina=southamericaar brazil=southamericabr",
    "hk hongkong -> chinahk",
]


def expected_table():
    out = []
    for row in TABLE_ROWS:
        if " -> " in row:
            aliases, key = row.split(" -> ")
            out += [(a, key) for a in aliases.split()]
        elif ": " in row:
            prefix, codes = row.split(": ")
            out += [(c, prefix + c) for c in codes.split()]
        else:
            out += [tuple(pair.split("=")) for pair in row.split()]
    return out


def test_region_mapping_holds_the_215_aliases_in_table_order():
    assert len(rv17.REGION_MAPPING) == 215
    assert list(rv17.REGION_MAPPING.items()) == expected_table()


def test_region_mapping_resolves_onto_95_keys_that_resolve_to_themselves():
    keys = set(rv17.REGION_MAPPING.values())
    assert len(keys) == 95
    for key in keys:
        assert rv17.REGION_MAPPING.get(rv17._normalize_region_token(key), key) == key


@pytest.mark.parametrize(
    "name, token",
    [
        (" South-Korea ", "southkorea"),
        ("EU+", "euplus"),
        ("Bosnia And Herzegovina", "bosniaandherzegovina"),
        ("sa_group", "sagroup"),
        ("", ""),
        ("\tDE\n", "de"),
        ("Straße", "straße"),
        ("İstanbul", "i̇stanbul"),  # full Unicode lower case (dotted capital I)
        ("a\tb", "a\tb"),  # other white space is removed only at the ends
        ("+-_ ", "plus"),
    ],
)
def test_normalize_region_token(name, token):
    assert rv17._normalize_region_token(name) == token


@pytest.mark.parametrize("bad", [None, 5, b"de", ["de"]])
def test_normalize_region_token_refuses_non_text(bad):
    with pytest.raises(TypeError):
        rv17._normalize_region_token(bad)


@pytest.mark.parametrize(
    "given, expected",
    [
        # Names of one key merge into the sorted union, at the first name's position.
        ({"kr": [9, 4, 4], "KOREA": [5, 4]}, {"korea": [4, 5, 9]}),
        # A single name keeps its list as it is (order and duplicates).
        ({"Germany": [7, 3, 7]}, {"eude": [7, 3, 7], "eu": [3, 7]}),
        ({"de": [5, 6], "DE": [4], "deutschland": [6, 1]},
         {"eude": [1, 4, 5, 6], "eu": [1, 4, 5, 6]}),
        # Group completion: the union of members; euplus never joins eu; a model's own group stays.
        ({"eude": [4, 5], "eufr": [5, 6], "euplus": [9]},
         {"eude": [4, 5], "eufr": [5, 6], "euplus": [9], "eu": [4, 5, 6]}),
        ({"eu": [1], "eude": [4, 5]}, {"eu": [1], "eude": [4, 5]}),
        # Groups without members or with empty lists get no entry; na/korea/china/japan never do.
        ({"eude": [], "chinahk": [3], "us": [2]},
         {"eude": [], "chinahk": [3], "northamericaus": [2]}),
        # uk codes, and names that are not aliases stay normalised.
        ({"gb": [1], "Jersey": [2], "Mars Base": [3]},
         {"ukuk": [1], "ukje": [2], "marsbase": [3], "uk": [1, 2]}),
        # Groups are completed in table order from the keys present at that moment.
        ({"ru": [2], "th": [3], "eg": [4], "au": [5], "br": [6]},
         {"exussrru": [2], "asiath": [3], "africaeg": [4], "oceaniaau": [5],
          "southamericabr": [6], "exussr": [2], "asia": [3], "africa": [4], "oceania": [5],
          "southamerica": [6]}),
        ({12: [1]}, {"12": [1]}),
        ({}, {}),
    ],
)
def test_normalize_national_mappings(given, expected):
    out = rv17._normalize_national_mappings(given)
    assert list(out.items()) == list(expected.items())


def test_normalize_national_mappings_leaves_its_argument_alone():
    given = {"kr": [3, 1], "korea": [2]}
    rv17._normalize_national_mappings(given)
    assert given == {"kr": [3, 1], "korea": [2]}


@pytest.mark.parametrize(
    "bad", [None, [("de", [1])], {"de": 5}, {"de": None}, {"de": [1], "DE": ["x"]}]
)
def test_normalize_national_mappings_refuses_malformed_tables(bad):
    with pytest.raises(TypeError):
        rv17._normalize_national_mappings(bad)
