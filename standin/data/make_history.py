#!/usr/bin/env python3
"""Writes history.json, the sample match history that the stand-in application serves.

The history is simulated from a fixed seed, so every run writes the same file: a card
database, a dozen matches of one or three games, and for every turn the board, the local hand,
life, counts, plays, attacks and the sentences of its events. Dates are stored as an age (days
before today and a time of day) and made absolute when the application loads the file, so that
filters such as "today" and "last7Days" always find matches.

Usage: make_history.py > history.json
"""

import json
import random
import sys

# name, cost, mana value, colours, type, text, power, toughness, extra printings, parts
CARDS = [
    ("Plains", "", 0, "", "Basic Land — Plains", "({T}: Add {W}.)", None, None, 2, []),
    ("Island", "", 0, "", "Basic Land — Island", "({T}: Add {U}.)", None, None, 2, []),
    ("Swamp", "", 0, "", "Basic Land — Swamp", "({T}: Add {B}.)", None, None, 2, []),
    ("Mountain", "", 0, "", "Basic Land — Mountain", "({T}: Add {R}.)", None, None, 2, []),
    ("Forest", "", 0, "", "Basic Land — Forest", "({T}: Add {G}.)", None, None, 2, []),
    ("Dawnward Squire", "{W}", 1, "W", "Creature — Human Soldier",
     "Vigilance", 2, 1, 1, []),
    ("Lantern Warden", "{1}{W}", 2, "W", "Creature — Human Cleric",
     "When Lantern Warden enters, you gain 2 life.", 2, 2, 0, []),
    ("Gilded Lancer", "{2}{W}", 3, "W", "Creature — Human Knight",
     "First strike. Other Knights you control get +1/+0.", 3, 2, 1, []),
    ("Skyhold Seraph", "{3}{W}{W}", 5, "W", "Creature — Angel",
     "Flying, lifelink", 4, 4, 0, []),
    ("Verdict of Dawn", "{1}{W}", 2, "W", "Instant",
     "Exile target tapped creature.", None, None, 0, []),
    ("Tidecaller Adept", "{1}{U}", 2, "U", "Creature — Merfolk Wizard",
     "When Tidecaller Adept enters, scry 2.", 1, 3, 1, []),
    ("Mistveil Drake", "{2}{U}", 3, "U", "Creature — Drake",
     "Flying", 2, 2, 0, []),
    ("Quiet the Tide", "{1}{U}", 2, "U", "Instant",
     "Counter target spell unless its controller pays {2}.", None, None, 1, []),
    ("Archivist of Hollow Keys", "{3}{U}{U}", 5, "U", "Creature — Sphinx",
     "Flying. At the beginning of your upkeep, draw a card.", 3, 5, 0, []),
    ("Cinder Whelp", "{R}", 1, "R", "Creature — Dragon",
     "Haste. Cinder Whelp can't block.", 1, 1, 1, []),
    ("Forgeborn Brute", "{2}{R}", 3, "R", "Creature — Giant Warrior",
     "Trample", 4, 2, 0, []),
    ("Sparkvolt", "{R}", 1, "R", "Instant",
     "Sparkvolt deals 3 damage to any target.", None, None, 2, []),
    ("Emberforge Giant", "{2}{R}", 3, "R", "Creature — Giant",
     "Whenever Emberforge Giant becomes the target of a spell, it deals 2 damage to that "
     "spell's controller.", 4, 3, 1,
     [("Stamp Out", "{1}{R}", "Instant — Adventure",
       "Stamp Out deals 2 damage to target creature. (Then exile this card. You may cast the "
       "creature later from exile.)")]),
    ("Gravetide Ghoul", "{1}{B}", 2, "B", "Creature — Zombie",
     "Menace", 2, 2, 1, []),
    ("Withering Hex", "{1}{B}", 2, "B", "Instant",
     "Target creature gets -3/-3 until end of turn.", None, None, 0, []),
    ("Duskfen Reaper", "{3}{B}", 4, "B", "Creature — Horror",
     "Deathtouch. When Duskfen Reaper dies, each opponent loses 2 life.", 3, 3, 0, []),
    ("Hollow Bargain", "{B}", 1, "B", "Sorcery",
     "Target opponent reveals their hand. You choose a nonland card from it. That player "
     "discards that card. You lose 2 life.", None, None, 1, []),
    ("Rot Hound", "{G}", 1, "G", "Creature — Dog",
     "Infect", 1, 1, 0, []),
    ("Mossback Strider", "{1}{G}", 2, "G", "Creature — Elk",
     "Reach", 3, 2, 1, []),
    ("Thornwood Colossus", "{4}{G}{G}", 6, "G", "Creature — Treefolk",
     "Trample. Thornwood Colossus can't be countered.", 7, 7, 0, []),
    ("Rootbound Scout", "{1}{G}", 2, "G", "Creature — Elf Scout",
     "Rootbound Scout gets +1/+1 as long as you control five or more lands.", 2, 2, 0,
     [("Seek the Wilds", "{G}", "Sorcery — Adventure",
       "Search your library for a basic land card, reveal it, put it into your hand, then "
       "shuffle. (Then exile this card. You may cast the creature later from exile.)")]),
    ("Fire // Frost", "{1}{R} // {1}{U}", 4, "UR", "Instant // Instant",
     "Split card.", None, None, 0,
     [("Fire", "{1}{R}", "Instant", "Fire deals 2 damage divided as you choose among one or "
       "two targets."),
      ("Frost", "{1}{U}", "Instant", "Tap up to two target creatures. They don't untap during "
       "their controllers' next untap steps.")]),
    ("Bloom // Blight", "{1}{G} // {1}{B}", 4, "BG", "Sorcery // Sorcery",
     "Split card.", None, None, 0,
     [("Bloom", "{1}{G}", "Sorcery", "Put two +1/+1 counters on target creature."),
      ("Blight", "{1}{B}", "Sorcery", "Destroy target creature with mana value 2 or less.")]),
    ("Stormchart Navigator", "{U}{R}", 2, "UR", "Creature — Human Pirate",
     "Whenever you cast an instant or sorcery spell, Stormchart Navigator gets +1/+1 until end "
     "of turn.", 2, 2, 1, []),
    ("Barrowmire Witch", "{B}{G}", 2, "BG", "Creature — Elf Warlock",
     "When Barrowmire Witch enters, return target creature card from your graveyard to your "
     "hand.", 2, 1, 0, []),
    ("Sunmote Captain", "{W}{U}", 2, "UW", "Creature — Bird Soldier",
     "Flying. Other creatures you control with flying get +1/+1.", 1, 2, 1, []),
    ("Reliquary Golem", "{4}", 4, "", "Artifact Creature — Golem",
     "When Reliquary Golem dies, draw a card.", 3, 3, 0, []),
    ("Wayfarer's Compass", "{1}", 1, "", "Artifact",
     "{T}: Add one mana of any color.", None, None, 0, []),
    ("Canopy Stalker", "{2}{G}", 3, "G", "Creature — Cat",
     "Whenever Canopy Stalker attacks, it gets +2/+0 until end of turn.", 3, 3, 0, []),
    ("Ashfall Cultist", "{2}{B}", 3, "B", "Creature — Human Cleric",
     "Lifelink", 2, 3, 0, []),
    ("Brinebound Kraken", "{4}{U}{U}", 6, "U", "Creature — Kraken",
     "Hexproof. Brinebound Kraken can't be blocked except by creatures with flying.", 6, 6, 0,
     []),
    ("Shieldwall Recruit", "{W}", 1, "W", "Creature — Human Soldier",
     "Defender", 0, 4, 0, []),
    ("Kilnheart Phoenix", "{2}{R}{R}", 4, "R", "Creature — Phoenix",
     "Flying, haste", 3, 2, 0, []),
]

LAND_OF = {"W": "Plains", "U": "Island", "B": "Swamp", "R": "Mountain", "G": "Forest"}

DECKS = {
    "Izzet Tempo": ("UR", ["Tidecaller Adept", "Mistveil Drake", "Quiet the Tide", "Cinder Whelp",
                           "Sparkvolt", "Emberforge Giant", "Fire // Frost",
                           "Stormchart Navigator", "Kilnheart Phoenix"]),
    "Golgari Midrange": ("BG", ["Gravetide Ghoul", "Withering Hex", "Duskfen Reaper",
                                "Mossback Strider", "Thornwood Colossus", "Rootbound Scout",
                                "Bloom // Blight", "Barrowmire Witch", "Canopy Stalker"]),
    "Mono-White Aggro": ("W", ["Dawnward Squire", "Lantern Warden", "Gilded Lancer",
                               "Skyhold Seraph", "Verdict of Dawn", "Shieldwall Recruit",
                               "Wayfarer's Compass"]),
    "Azorius Flyers": ("UW", ["Sunmote Captain", "Mistveil Drake", "Skyhold Seraph",
                              "Lantern Warden", "Quiet the Tide", "Archivist of Hollow Keys",
                              "Verdict of Dawn"]),
}

# The decks of draft matches have no name: they are built from the picks of the draft.
DRAFT_POOLS = [
    ("RG", ["Cinder Whelp", "Forgeborn Brute", "Mossback Strider", "Canopy Stalker",
            "Sparkvolt", "Rootbound Scout", "Reliquary Golem", "Kilnheart Phoenix"]),
    ("BR", ["Gravetide Ghoul", "Ashfall Cultist", "Hollow Bargain", "Forgeborn Brute",
            "Emberforge Giant", "Withering Hex", "Reliquary Golem"]),
]

OPPONENTS = [("Marisol", "BG"), ("Thorne_77", "R"), ("Kestrel", "UW"), ("Oakhaven", "G"),
             ("Vesper Lin", "B"), ("Quillon", "UR"), ("Brannoch", "W"), ("Ysolde", "BR"),
             ("Tamsin Greaves", "U"), ("Corvid", "RG"), ("Hadley", "WB"), ("Nyx Arrow", "UB")]

# deck (None: a draft deck), event, best of, days ago, minute of the day, result, endings
MATCHES = [
    ("Izzet Tempo", "Standard Ranked", 1, 0, 9 * 60 + 12, "won", ["life"]),
    ("Golgari Midrange", "Traditional Standard Ranked", 3, 0, 7 * 60 + 40, "lost",
     ["life", "concession", "life"]),
    (None, "Quick Draft", 1, 1, 21 * 60 + 5, "won", ["concession"]),
    ("Mono-White Aggro", "Standard Ranked", 1, 2, 18 * 60 + 30, "lost", ["poison"]),
    ("Izzet Tempo", "Traditional Standard Ranked", 3, 4, 20 * 60 + 15, "won",
     ["life", "emptyLibrary"]),
    (None, "Premier Draft", 1, 5, 13 * 60 + 50, "lost", ["timeout"]),
    ("Azorius Flyers", "Standard Play", 1, 9, 16 * 60 + 0, "won", ["cardEffect"]),
    ("Golgari Midrange", "Standard Ranked", 1, 12, 11 * 60 + 25, "won", ["life"]),
    (None, "Premier Draft", 1, 15, 19 * 60 + 45, "lost", ["life"]),
    ("Mono-White Aggro", "Traditional Standard Ranked", 3, 19, 22 * 60 + 10, "won",
     ["draw", "life", "life"]),
    ("Azorius Flyers", "Standard Ranked", 1, 24, 8 * 60 + 55, "lost", ["unknown"]),
    ("Izzet Tempo", "Standard Play", 1, 27, 17 * 60 + 35, "lost", ["unfinished"]),
]


def card_database():
    cards, grp_of = [], {}
    next_grp = 70001
    for (name, cost, mv, colours, kind, text, power, toughness, extra, parts) in CARDS:
        printings = [next_grp + i * 977 for i in range(extra + 1)]
        next_grp += 3
        card = {"grpID": printings[0], "name": name, "manaCost": cost, "manaValue": mv,
                "colours": colours, "type": kind, "text": text, "printings": printings}
        if power is not None:
            card["power"], card["toughness"] = power, toughness
        if parts:
            card["parts"] = [{"name": n, "manaCost": c, "type": t, "text": x}
                             for (n, c, t, x) in parts]
        cards.append(card)
        grp_of[name] = printings[0]
    return cards, grp_of


class Side:
    def __init__(self, library, rng):
        self.library, self.hand, self.board, self.graveyard = library, [], [], []
        self.life, self.poison, self.rng = 20, 0, rng
        rng.shuffle(self.library)

    def draw(self):
        if self.library:
            self.hand.append(self.library.pop())


def deck_list(colours, spells, grp_of):
    lands = [LAND_OF[c] for c in colours] or ["Plains"]
    cards = {name: 4 for name in spells}
    for i in range(17):
        cards[lands[i % len(lands)]] = cards.get(lands[i % len(lands)], 0) + 1
    return [[grp_of[name], count] for name, count in cards.items()]


class Game:
    """Plays a plausible game turn by turn and records a snapshot after every turn."""

    def __init__(self, rng, cards, local_deck, opp_colours, opp_name):
        self.rng, self.cards, self.opp_name = rng, cards, opp_name
        self.next_instance = 100
        self.sides = {"local": Side(self.instances(local_deck), rng),
                      "opponent": Side(self.instances(self.opponent_deck(opp_colours)), rng)}

    def instances(self, deck):
        objects = []
        for grp, count in deck:
            for _ in range(count):
                objects.append({"instanceID": self.next_instance, "grpID": grp})
                self.next_instance += 1
        return objects

    def opponent_deck(self, colours):
        pool = [c for c in self.cards.values()
                if c["colours"] and set(c["colours"]) <= set(colours) and c["manaValue"] < 6]
        spells = self.rng.sample(pool, min(8, len(pool)))
        deck = [[c["grpID"], 3] for c in spells]
        lands = [self.cards_by_name(LAND_OF[c]) for c in colours]
        return deck + [[lands[i % len(lands)], 1] for i in range(17)]

    def cards_by_name(self, name):
        return next(c["grpID"] for c in self.cards.values() if c["name"] == name)

    def who(self, side):
        return "You" if side == "local" else self.opp_name

    def play_turn(self, active, first_turn):
        me, other = self.sides[active], self.sides["opponent" if active == "local" else "local"]
        events, plays, attacks = [], [], []
        if not first_turn:
            me.draw()
        for obj in me.board:
            obj["tapped"] = False
        land = next((o for o in me.hand if self.cards[o["grpID"]]["manaValue"] == 0
                     and "Land" in self.cards[o["grpID"]]["type"]), None)
        if land:
            me.hand.remove(land)
            me.board.append(dict(land, tapped=False, fresh=False))
            plays.append(land["grpID"])
            events.append(f"{self.who(active)} played {self.cards[land['grpID']]['name']}.")
        mana = sum(1 for o in me.board if "Land" in self.cards[o["grpID"]]["type"])
        for obj in sorted(me.hand, key=lambda o: -self.cards[o["grpID"]]["manaValue"]):
            card = self.cards[obj["grpID"]]
            if card["manaValue"] == 0 or card["manaValue"] > mana:
                continue
            mana -= card["manaValue"]
            me.hand.remove(obj)
            plays.append(obj["grpID"])
            events.append(f"{self.who(active)} cast {card['name']}.")
            if "power" in card or "Artifact" in card["type"]:
                me.board.append(dict(obj, tapped=False, fresh="Haste" not in card["text"]))
            else:
                me.graveyard.append(obj)
                self.resolve_spell(active, card, other, events)
        attackers = [o for o in me.board if not o.get("fresh") and
                     self.cards[o["grpID"]].get("power", 0) > 0 and
                     "Defender" not in self.cards[o["grpID"]]["text"]]
        if attackers and self.rng.random() < 0.8:
            damage = sum(self.cards[o["grpID"]]["power"] for o in attackers)
            for o in attackers:
                o["tapped"] = True
                attacks.append({"instanceID": o["instanceID"], "grpID": o["grpID"]})
            names = " and ".join(self.cards[o["grpID"]]["name"] for o in attackers)
            events.append(f"{self.who(active)} attacked with {names}.")
            if any("Infect" in self.cards[o["grpID"]]["text"] for o in attackers):
                other.poison = min(10, other.poison + 1)
            before = other.life
            other.life = max(1, other.life - damage)
            loser = self.who("opponent" if active == "local" else "local")
            if other.life < before:
                events.append(f"{loser} lost {before - other.life} life ({before} to "
                              f"{other.life}).")
        for obj in me.board:
            obj["fresh"] = False
        return events, plays, attacks

    def resolve_spell(self, active, card, other, events):
        targets = [o for o in other.board if "power" in self.cards[o["grpID"]]]
        if targets and ("damage" in card["text"] or "Destroy" in card["text"] or
                        "-3/-3" in card["text"] or "Exile" in card["text"]):
            victim = self.rng.choice(targets)
            other.board.remove(victim)
            other.graveyard.append(victim)
            events.append(f"{card['name']} destroyed {self.cards[victim['grpID']]['name']}.")

    def snapshot(self, turn_id, active, events, plays, attacks):
        def counts(side):
            s = self.sides[side]
            return {"library": len(s.library), "hand": len(s.hand), "battlefield": len(s.board),
                    "graveyard": len(s.graveyard)}

        board = []
        for side in ("local", "opponent"):
            for o in self.sides[side].board:
                entry = {"instanceID": o["instanceID"], "grpID": o["grpID"], "controller": side,
                         "tapped": o["tapped"]}
                card = self.cards[o["grpID"]]
                if "power" in card:
                    entry["power"], entry["toughness"] = card["power"], card["toughness"]
                board.append(entry)
        return {"turnID": turn_id, "active": active,
                "life": {"local": self.sides["local"].life,
                         "opponent": self.sides["opponent"].life},
                "poison": {"local": self.sides["local"].poison,
                           "opponent": self.sides["opponent"].poison},
                "counts": {"local": counts("local"), "opponent": counts("opponent")},
                "hand": [{"instanceID": o["instanceID"], "grpID": o["grpID"]}
                         for o in self.sides["local"].hand],
                "board": board,
                "plays": [{"side": active, "grpID": g} for g in plays],
                "attacks": [dict(a, side=active) for a in attacks],
                "events": events}


ENDING_SENTENCES = {
    "life": "{loser}'s life fell to 0.",
    "emptyLibrary": "{loser} had to draw from an empty library.",
    "concession": "{loser} conceded.",
    "timeout": "{loser} ran out of time.",
    "poison": "{loser} got ten poison counters.",
    "cardEffect": "A card's effect made {winner} win the game.",
    "unknown": "The game ended.",
    "draw": "The game ended in a draw.",
    "unfinished": "The log ends here.",
}


def play_game(rng, cards, deck, opp, game_id, on_play, result, ending):
    game = Game(rng, cards, deck, opp[1], opp[0])
    for _ in range(7):
        game.sides["local"].draw()
        game.sides["opponent"].draw()
    length = rng.randint(6, 11)
    gap = rng.randint(3, length - 2) if rng.random() < 0.3 else None
    turns, order = [], ["local", "opponent"] if on_play else ["opponent", "local"]
    for n in range(1, length + 1):
        active = order[(n - 1) % 2]
        events, plays, attacks = game.play_turn(active, n == 1)
        if n == length:
            end_turn(game, result, ending, events)
        if n != gap:  # the log of the gap's turn was lost
            turns.append(game.snapshot(n, active, events, plays, attacks))
    return {"gameID": game_id, "onPlay": on_play, "result": result, "ending": ending,
            "turns": turns}


def end_turn(game, result, ending, events):
    if result == "draw":
        events.append(ENDING_SENTENCES[ending])
        return
    loser_side = "opponent" if result == "won" else "local"
    loser = game.sides[loser_side]
    if ending == "life":
        loser.life = 0
    if ending == "poison":
        loser.poison = 10
    names = {"loser": game.who(loser_side),
             "winner": game.who("local" if result == "won" else "opponent")}
    events.append(ENDING_SENTENCES[ending].format(**names))


def game_results(result, endings):
    """The result of each game, so that the match result follows from them."""
    if len(endings) == 1:
        return [result]
    other = "lost" if result == "won" else "won"
    if len(endings) == 2:
        return [result, result]
    if endings[0] == "draw":
        return ["draw", result, result]
    return [result, other, result]


def main():
    rng = random.Random(20261217)
    cards, grp_of = card_database()
    by_grp = {c["grpID"]: c for c in cards}
    matches, draft = [], 0
    for index, (deck_name, event, best_of, days, minute, result, endings) in enumerate(MATCHES):
        if deck_name:
            colours, spells = DECKS[deck_name]
        else:
            colours, spells = DRAFT_POOLS[draft % len(DRAFT_POOLS)]
            draft += 1
        deck = deck_list(colours, spells, grp_of)
        opp = OPPONENTS[index % len(OPPONENTS)]
        games = []
        for game_id, (game_result, ending) in enumerate(zip(game_results(result, endings),
                                                            endings), start=1):
            on_play = (index + game_id) % 2 == 0
            games.append(play_game(rng, by_grp, deck, opp, game_id, on_play, game_result,
                                   ending))
        matches.append({
            "matchID": "%08X-%04X-4%03X-A%03X-%012X" % (
                rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(12),
                rng.getrandbits(12), rng.getrandbits(48)),
            "event": event, "bestOf": best_of, "age": {"days": days, "minute": minute},
            "deck": {"name": deck_name, "cards": deck}, "colours": colours,
            "player": "Rowan Ashby",
            "opponent": {"name": opp[0], "colours": opp[1]},
            "result": result, "games": games})
    json.dump({"cards": cards, "matches": matches}, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
