# A stand-in for SketchUp's Ruby interface, deep enough for the extension's tests.
# The test ticks the UI timers itself and builds the model it needs.
require 'zlib'

$loaded_files = []

def file_loaded?(name)
  $loaded_files.include?(name)
end

def file_loaded(name)
  $loaded_files << name
end

# A length in SketchUp's internal unit, the inch.
class Length
  def initialize(inches)
    @inches = inches.to_f
  end

  def to_mm
    @inches * 25.4
  end
end

module Geom
  class Point3d
    attr_reader :x, :y, :z

    def initialize(x, y, z)
      @x = Length.new(x)
      @y = Length.new(y)
      @z = Length.new(z)
    end
  end

  class BoundingBox
    attr_reader :min, :max

    def initialize(min = nil, max = nil)
      @min = min && Point3d.new(*min)
      @max = max && Point3d.new(*max)
    end

    def empty?
      @min.nil?
    end
  end
end

module StubPng
  # A black 1-bit greyscale PNG of the given size.
  def self.write(path, width, height)
    row = "\0".b + ("\0" * ((width + 7) / 8)).b
    chunk = lambda do |kind, payload|
      [payload.bytesize].pack('N') + kind + payload + [Zlib.crc32(kind + payload)].pack('N')
    end
    header = [width, height, 1, 0, 0, 0, 0].pack('NNCCCCC')
    data = "\x89PNG\r\n\x1A\n".b + chunk.call('IHDR'.b, header) +
           chunk.call('IDAT'.b, Zlib::Deflate.deflate(row * height)) + chunk.call('IEND'.b, ''.b)
    File.binwrite(path, data)
  end

  def self.size(data)
    raise 'not a PNG' unless data.start_with?("\x89PNG".b)
    data.byteslice(16, 8).unpack('NN')
  end
end

module Sketchup
  Named = Struct.new(:name)

  class Entity
    attr_accessor :persistent_id, :layer

    def initialize(persistent_id, layer: Named.new('Untagged'))
      @persistent_id = persistent_id
      @layer = layer
    end

    def typename
      self.class.name.split('::').last
    end
  end

  class Face < Entity; end
  class Edge < Entity; end

  # What groups and component instances share; SketchUp's classes are siblings, not parent and child.
  class Placed < Entity
    attr_accessor :name, :material, :bounds

    def initialize(persistent_id, name: '', material: nil, bounds: Geom::BoundingBox.new, **options)
      super(persistent_id, **options)
      @name = name
      @material = material
      @bounds = bounds
    end
  end

  class Group < Placed; end

  class ComponentInstance < Placed
    attr_accessor :definition

    def initialize(persistent_id, definition:, **options)
      super(persistent_id, **options)
      @definition = definition
    end
  end

  Definition = Struct.new(:name, :image) do
    def image?
      image
    end
  end

  class View
    attr_accessor :vpwidth, :vpheight
    attr_reader :writes

    def initialize(width, height)
      @vpwidth = width
      @vpheight = height
      @writes = []
    end

    def write_image(options)
      folder = File.dirname(options[:filename])
      @writes << options.merge(folder_mode: File.stat(folder).mode & 0o777)
      StubPng.write(options[:filename], options[:width], options[:height])
      true
    end
  end

  # A model whose entities roll back when an operation is aborted.
  class Model
    attr_accessor :title, :path, :options, :entities, :definitions, :materials, :layers, :pages,
                  :selection, :bounds, :active_view
    attr_reader :operations

    def initialize
      @title = 'Untitled'
      @path = ''
      @options = { 'UnitsOptions' => { 'LengthUnit' => 0 } }
      @entities = []
      @definitions = []
      @materials = []
      @layers = [Named.new('Untagged')]
      @pages = []
      @selection = []
      @bounds = Geom::BoundingBox.new
      @active_view = View.new(1920, 1080)
      @operations = []
    end

    def start_operation(name, disable_ui)
      @operations << [:start, name, disable_ui]
      @saved = @entities.dup
      true
    end

    def commit_operation
      @operations << [:commit]
      true
    end

    def abort_operation
      @operations << [:abort]
      @entities = @saved
      true
    end
  end

  class << self
    attr_accessor :active_model
    attr_reader :extensions

    def register_extension(extension, load)
      (@extensions ||= []) << [extension, load]
      true
    end
  end
end

module UI
  class << self
    attr_reader :timers

    def start_timer(seconds, repeat, &block)
      (@timers ||= []) << [seconds, repeat, block]
      @timers.size
    end

    # Fires every timer once, as SketchUp's event loop does.
    def tick
      (@timers || []).each { |_seconds, _repeat, block| block.call }
    end
  end
end
