"""Region aliases: country codes, names and groups onto API codes and recogniser regions."""
import pytest

from zentrova_anpr import area_aliases

INTERNAL = {"kr": "korea", "eup": "euplus", "na": "na", "cn": "china", "jp": "japan", "univ": "univ"}

ALIASES = {
    "eup": (
        "eu eup euplus europe european europeplus ussr exussr asia africa oceania "
        "ad al at ba be bg ch cy de dk es fi fr gr hr hu ie it li lu mc me mk mt nl no pl pt rs se "
        "si sk am by ee ge kg kz lt lv ru su tj uz id my tr ma au gb uk "
        "andorra albania austria bosnia bosniaandherzegovina belgium bulgaria switzerland cyprus "
        "germany denmark spain finland france greece croatia hungary ireland italy liechtenstein "
        "luxembourg monaco montenegro macedonia northmacedonia malta netherlands norway poland "
        "portugal serbia sweden slovenia slovakia armenia belarus estonia georgia kyrgyzstan "
        "kazakhstan lithuania latvia russia tajikistan uzbekistan indonesia malaysia turkey "
        "turkiye morocco australia unitedkingdom britain greatbritain"
    ).split(),
    "na": "na northamerica northamerican us ca mx usa unitedstates america canada mexico".split(),
    "kr": "kr korea korean southkorea korearepublic kor krkr".split(),
    "cn": "cn china chinese chinacn".split(),
    "jp": "jp japan japanese".split(),
    "univ": "univ universal all global world".split(),
}
TABLE = [(alias, code) for code, names in ALIASES.items() for alias in names]


@pytest.mark.parametrize("alias, code", TABLE)
def test_every_alias_resolves_as_listed(alias, code):
    assert area_aliases.normalize_region_alias(alias) == code
    assert area_aliases.to_api_region(alias) == code
    assert area_aliases.to_internal_region(alias) == INTERNAL[code]


@pytest.mark.parametrize(
    "given, code",
    [
        (None, "univ"),
        (" North-America ", "na"),
        ("North_America", "na"),
        ("north america", "na"),
        ("NORTH-america", "na"),
        (" South_Korea ", "kr"),
        ("DE", "eup"),
        ("Great Britain", "eup"),
        ("Bosnia-and_Herzegovina", "eup"),
        ("\u00a0jp\u2003", "jp"),  # Unicode blanks are stripped at the ends
        ("\u212ar", "kr"),  # the Kelvin sign lower-cases to a plain k
        ("u-n-i-v", "univ"),
        ("\tde\n", "eup"),
    ],
)
def test_spellings_normalise(given, code):
    assert area_aliases.normalize_region_alias(given) == code
    assert area_aliases.to_internal_region(given) == INTERNAL[code]


def test_done_when_examples():
    assert area_aliases.to_internal_region(" South_Korea ") == "korea"
    assert area_aliases.to_internal_region(None) == "univ"
    assert area_aliases.to_internal_region("asia") == "euplus"


@pytest.mark.parametrize(
    "given, key",
    [
        # names of the server's region list beyond the six coarse codes stand for their own region
        ("br", "southamericabr"),
        ("Brazil", "southamericabr"),
        ("southamerica", "southamerica"),
        ("Latin America", "southamerica"),
        ("sa_group", "southamerica"),
        ("eude", "eude"),
        ("Hong-Kong", "chinahk"),
        ("nz", "oceanianz"),
        ("ukraine", "exussrua"),
        ("EU+", "eup"),  # "+" reads as "plus", as the recogniser reads it
    ],
)
def test_every_name_the_server_lists_is_accepted(given, key):
    assert area_aliases.normalize_region_alias(given) == key
    assert area_aliases.to_api_region(given) == key
    assert area_aliases.to_internal_region(given) == INTERNAL.get(key, key)


def test_text_subclass_is_used_as_text():
    class Region(str):
        def __str__(self):
            return "not used"

    assert area_aliases.normalize_region_alias(Region("Japan")) == "jp"


@pytest.mark.parametrize(
    "given, shown",
    [
        ("Türkiye", "Türkiye"),  # accents are not folded
        ("  Atlantis ", "  Atlantis "),  # shown as the caller wrote it
        ("", ""),
        ("   ", "   "),
        (5, "5"),
        ("de\tx", "de\tx"),  # a tab inside the text stays
    ],
)
def test_unknown_region_raises_value_error(given, shown):
    message = (
        f"Unsupported region '{shown}'. Use a 2-letter country code (de, kr, us...), country name "
        "(germany, korea...), or region (eu, na, kr, cn, jp, univ)."
    )
    for fn in (area_aliases.normalize_region_alias, area_aliases.to_api_region, area_aliases.to_internal_region):
        with pytest.raises(ValueError) as err:
            fn(given)
        assert str(err.value) == message


def test_module_exports_only_the_three_functions():
    public = {n for n in dir(area_aliases) if not n.startswith("__")}
    assert public == {"normalize_region_alias", "to_api_region", "to_internal_region"}
