// What the views read from the core's snapshot and what they may send to it. Field names are
// the view model's own; the core (page/core/src/snapshot.cpp) writes them.

export type Id = string | number

export interface Profile {
  id: Id
  username: string
  avatar_color: string
  url?: string
  icon: string
}

export interface Channel {
  id: Id
  name: string
  nameLowerCase: string
  icon: string
  number: number
  index: number
}

export interface DayRecord {
  date: number
  day: number
  weekday: string
  month: string
  formatted: string
  iso: string
}

/** Which clock face a slot shows; the pictures are the views' own. */
export type ClockFaceName = 'one' | 'two' | 'eight' | 'free'

export interface TimeSlot {
  time: string
  timezone: string
  icon: ClockFaceName | string
}

export interface Programme {
  diffusion_id: Id
  title: string
  description: string
  start: number
  startTime: string
  dateFormatted: string
  end: number
  endTime: string
  icon: string
}

/** One later broadcast of a chosen programme (similar-programme search). */
export interface SimilarTime {
  date: number
  start: number
  end: number
  startTimeFormatted: string
  endTimeFormatted: string
  title: string
  selected: boolean
}

export interface SimilarDay {
  selected: boolean
  horaires: SimilarTime[]
}

/** One recording to create, with its outcome once the execution reached it. */
export interface RecordingTask {
  group_id?: number
  channel_id: Id
  diffusion_id: Id
  start: number
  end: number
  occurrence: string
  marge_before?: number
  marge_after?: number
  done: boolean
  error: string
}

/** A recording the profile already has on the recorder. */
export interface MyRecording {
  id: Id
  startDate: number
  icon: string
  name: string
  details: string
  status: 'pending' | 'available' | string
}

export interface EnregistrementDetails {
  channelId: Id
  channelName: string
  start: number
  end: number
  startTime: string
  endTime: string
  startDate: string
  duration: number
  durationFormatted: string
}

export interface Modal {
  show: boolean
}

export interface Modals {
  quota: Modal
  spinner: Modal & { message: string }
  check_email: Modal & { action: string }
  success_reminder: Modal
  error: Modal & { message: string }
  marges: Modal
  remove_records: Modal
  update: Modal
}

export interface Snapshot {
  loading: { programmes: boolean; programmer: boolean; oqeeRecords: boolean; searchSame: boolean }
  oqee: {
    profiles: Profile[]
    channels: Channel[]
    programmes: Programme[]
    records: MyRecording[]
    quota: { current: string; totalFree: string }
  }
  modals: Modals
  modalOpen: boolean
  menuOpen: boolean
  isFreenaute: boolean
  showRecordings: boolean

  selectedProfileIndex: number
  selectedProfile: Profile | false
  searchChannel: string
  selectedChannelIndex: number
  selectedChannel: Channel | false
  filteredChannels: Channel[]
  dates: DayRecord[]
  selectedDate: DayRecord | ''
  selectedDateTranchesHoraires: TimeSlot[]
  selectedTime: TimeSlot | ''
  selectedFreeTime: { start: string; end: string }
  isFreeTime: boolean
  validSelectedFreeTime: boolean
  selectedUnixTime: number | ''
  beforeSelectedUnixTime: number | ''
  afterSelectedUnixTime: number | ''
  selectedProgrammesDiffusionId: Id[]
  selectedProgrammes: Programme[]
  rangeProgrammesIndex: { min: number; max: number } | ''
  filteredProgrammes: Programme[]
  showEarlierLoader: boolean
  showLaterLoader: boolean

  showTypeEnregistrement: boolean
  typeEnregistrement: '' | 'programme' | 'horaire'
  margeBefore: number
  margeAfter: number
  editMargeBefore: boolean
  editMargeAfter: boolean
  selectedReccurencesIndex: number[]
  possibleRecurrences: { date: number; dateFormatted: string }[]
  /** Day label to its later broadcasts, in the core's order (JSON keeps insertion order). */
  similarPrograms: Record<string, SimilarDay>
  /** The search service did not answer for one of the chosen programmes (the card offers a retry). */
  searchUnreachable: boolean
  endAvailabilityProgram: string
  enregistrementDetails: EnregistrementDetails | false
  totalMinutesSelectedProgrammes: number
  totalToDo: string
  enregistrementsToDo: RecordingTask[]
  enregistrementsAllDone: boolean

  possibleNotificationDates: { dateYYYYMMDD: string; dateFormatted: string }[]
  selectedNotificationDate: string
  selectedNotificationDateFormatted: string
  email: string
  code: string

  selectedRecordsIndex: number[]

  series: SeriesSlice

  /** Inside the desktop host: the switch of velmo-renew's daily run in « Mes séries ». */
  renewalSchedule: RenewalScheduleSlice
}

export interface RenewalScheduleSlice {
  /** The host offers the switch (never on the web site). */
  shown: boolean
  /** This build can renew on its own; otherwise `reason` says why not. */
  available: boolean
  /** As the system last said, not as last asked. */
  enabled: boolean
  /** HH:MM */
  time: string
  /** A change is on its way to the host. */
  busy: boolean
  /** « activé — prochain passage : … » or « désactivé ». */
  state: string
  reason: string
  /** Why the last change failed. */
  error: string
  /** The change for the host glue to make, once. */
  request: { sequence: number; enabled: boolean; time: string } | null
}

/** What becomes of one broadcast a plan matched. */
export type SeriesFate = 'to_book' | 'already_booked' | 'too_long' | 'outside_slot' | 'past' | 'beyond_guide'

export interface SeriesLine {
  label: string
  title: string
  fate: SeriesFate
  reason: string
}

/** The hours a booking adds beside the used and free allowance (readable durations). */
export interface SeriesForecast {
  known: boolean
  profileName: string
  added: string
  used?: string
  allowance?: string
  remaining?: string
  exceeds?: boolean
  warning?: string
}

export interface SavedSeries {
  id: string
  kind: 'programme' | 'horaire'
  label: string
  schedule: string
  margins: string
  savedAt: string
  margeBefore: number
  margeAfter: number
  /** Minutes a start may fall around the programme's time. */
  tolerance: number
  paused: boolean
  /** YYYY-MM-DD, the last day booked; empty: no end. */
  endsOn: string
  /** Keep only the newest N recorded broadcasts; 0: keep them all. */
  keep: number
  newEpisodesOnly: boolean
}

/** A recorded broadcast the booking deletes to keep only the newest N. */
export interface SeriesDeletion {
  label: string
  title: string
  reason: string
}

export interface SeriesPreview {
  id: string
  label: string
  schedule: string
  error: string
  lines: SeriesLine[]
  deletions: SeriesDeletion[]
}

export interface MovedProgramme {
  key: string
  title: string
  channelName: string
  from: string
  to: string
  toTime: string
  state: 'offered' | 'working' | 'done' | 'failed'
  message: string
}

export interface SeriesSlice {
  /** "Mes séries" fills the column. */
  show: boolean
  plans: SavedSeries[]
  /** The stored list could not be read whole; its text is kept until the user decides. */
  problem: string
  skipped: string[]
  hasDamagedCopy: boolean
  importMessage: { error: boolean; text: string }
  /** The outcome of the last change of a series' settings. */
  updateMessage: string
  /** Inside the desktop host: the shared series file could not be written (empty otherwise). */
  fileMessage: string
  /** velmo-renew's last run, when the shared series file tells it. */
  lastRun: { text: string; ok: boolean; failures: string[] } | null
  saveOffer: { show: boolean; saved: boolean; message: string }
  /** The ordinary recurring plan, checked against the recorder before the quota dialog. */
  check: { made: boolean; error: string; lines: SeriesLine[]; forecast: SeriesForecast }
  renewal: {
    status: 'idle' | 'checking' | 'ready' | 'booking' | 'booked'
    toBook: number
    /** Recorded broadcasts the booking deletes (keep only the newest N). */
    toDelete: number
    dismissed: boolean
    message: string
    plans: SeriesPreview[]
    moved: MovedProgramme[]
    forecasts: SeriesForecast[]
  }
  /** A file to hand to the browser once (then `downloadTaken`). */
  download: { sequence: number; name: string; mime: string; text: string } | null
}

// The commands are generated from the core's command table.
export type { CommandArgs, CommandName, Commands } from './commands'
